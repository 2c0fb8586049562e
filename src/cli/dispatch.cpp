// The command dispatcher.
