// Anchors the engine's static library; every source of the engine joins it.
