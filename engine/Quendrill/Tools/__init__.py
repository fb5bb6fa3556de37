"""Command-line tools of the engine: stream, node, multi-stream and tracker
creation."""
