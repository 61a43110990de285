// The small volume the file-system fuzz target mounts: the file-system
// tests' small geometry on 16 blocks, so that a whole image is one input.
#pragma once

#include "lfs_test_util.h"

inline RamBd::Geometry fuzzGeometry() {
  RamBd::Geometry g = smallGeometry();
  g.block_count = 16;
  return g;
}
