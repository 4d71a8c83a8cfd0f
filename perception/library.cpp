// The library's exports live in the core library, pulled in whole.
