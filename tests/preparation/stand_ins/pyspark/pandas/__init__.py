"""Stand-in for the pandas API on Spark (only its options)."""
