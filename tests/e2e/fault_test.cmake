# The speech server, the runtime lock, the microphone and quitting, faulted on the real program.
