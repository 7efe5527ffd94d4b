# An empty program: the start-up cost of each command.
