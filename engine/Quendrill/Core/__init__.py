"""Core data types of the engine."""
