// DwmGetWindowAttribute lives with the window model (window_model.cpp), which owns the table it reads.
#include "w32/dwm.h"
