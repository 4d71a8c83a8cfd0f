#include "still_card.h"

int main(int argc, char** argv) { return StillCard::Main(argc, argv); }
