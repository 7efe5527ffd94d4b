"""Names the semantic layer shares with Python code: the opcode enumeration of the IR."""
