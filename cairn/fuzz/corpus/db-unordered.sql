!db
PRAGMA ignore_check_constraints = 1;
INSERT INTO block VALUES (0, 'late', 1300000020000000, 1300000030000000, 'blocks/late');
INSERT INTO block VALUES (1, 'early', 1300000001000000, 1300000006000000, 'blocks/early');
INSERT INTO block VALUES (2, 'overlap', 1300000005000000, 1300000008000000, 'blocks/overlap');
INSERT INTO block VALUES (3, 'backwards', 1300000009000000, 1300000008500000, 'blocks/backwards');
INSERT INTO block VALUES (4, 'before', 1299999995000000, 1299999996000000, 'blocks/before');
