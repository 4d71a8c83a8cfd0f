// Writes the pixel positions of the pattern keypoints that the pattern test model answers.
// usage: pattern_projections <file>
#include <cstdio>

#include "pattern_pose.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::FILE* f = std::fopen(argv[1], "w");
  if (!f) return 1;
  for (const auto& p : pattern_test::Projections()) std::fprintf(f, "%.6f %.6f\n", p.x(), p.y());
  return std::fclose(f) == 0 ? 0 : 1;
}
