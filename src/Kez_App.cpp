// Placeholder until the application record lands.
