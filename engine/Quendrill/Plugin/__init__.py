"""Front ends of the engine: console, GTK and wx."""
