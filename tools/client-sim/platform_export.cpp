// A program that exports the whole platform layer to a library it loads: the library carries its
// own copy of the layer, whose symbols bind to this program's copy, which AddressSanitizer would
// report as an ODR violation.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }
#endif
#endif
