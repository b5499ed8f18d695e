!db
