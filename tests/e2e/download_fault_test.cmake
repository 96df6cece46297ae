# Model downloads and updates, faulted on the real program.
