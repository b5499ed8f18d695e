!db
INSERT INTO block VALUES (0, 'a', 1300000000000000, 1300000001000000, 'a');
UPDATE recording SET stopped = 'yes', reason = x'ff00fe';
