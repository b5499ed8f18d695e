!db
PRAGMA user_version = 2;
PRAGMA application_id = 1;
INSERT INTO block VALUES (0, 'a', 1300000000000000, 1300000001000000, 'a');
