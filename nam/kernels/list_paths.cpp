// kernel_paths: lists the kernel paths of this build, lowest first, one a
// line: the name OMBREL_KERNELS takes, a tab, then "runs" when this
// processor can run the path, or what the processor lacks. The scripts that
// test or check each path ask it (scripts/kernel-paths.sh).
#include "nam/kernels/dispatch.h"

#include <cstdio>

int main() {
  const unsigned features = nam::kernels::processor_features();
  for (const nam::kernels::Table* table : nam::kernels::candidates()) {
    const unsigned missing = table->needs & ~features;
    std::printf("%s\t%s\n", table->name,
                missing == 0 ? "runs" : ("lacks " + nam::kernels::feature_names(missing)).c_str());
  }
  return 0;
}
