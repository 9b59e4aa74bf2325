// The test satellite holds only its string table.
