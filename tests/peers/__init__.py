"""Real peers for the tests: small servers and protocol speakers written from the wire forms alone."""
