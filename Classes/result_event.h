// One measurement as it is sent to the host's listener.
#pragma once

#include <string>
#include <vector>

namespace ombrel {

struct ResultEvent {
  std::vector<double> g1;  // 1024 taps, each widened from single precision
  std::vector<double> g2;  // 1024 taps, likewise
  double factor = 0.0;
  std::string key;   // path of the load that the event answers
  std::string type;  // always "Capt"
};

}  // namespace ombrel
