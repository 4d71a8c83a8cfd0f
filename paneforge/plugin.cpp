// The plug-in's exports live in the core library, pulled in whole.
