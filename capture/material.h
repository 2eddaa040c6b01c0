// Program material for judging a capture against its model.
#pragma once

#include <string>
#include <vector>

namespace ombrel::capture {

// Mono program material at a model's rate.
struct Material {
  std::string name;
  std::vector<std::string> notes;  // what was done to a file to make it fit
  std::vector<float> samples;
  double rate = 48000.0;
};

// Plucked-string chords (Karplus-Strong) and a sine sweep, about six
// seconds, peak 1.0; the same samples on every call. Throws
// std::invalid_argument for a rate checkAudioRate refuses.
Material builtInMaterial(double rate);

}  // namespace ombrel::capture
