// Anchors the perception library's static library.
