// Writes the model files the Python tests and benchmarks load, from the
// shared model-document builder:
//   write_models FOLDER
// lstm.nam (1 layer, hidden 24, 48 kHz), wavenet.nam (a small WaveNet,
// 44.1 kHz), large_wavenet.nam (the benchmarks' large WaveNet, 48 kHz) and
// gain.nam (a plain gain of 0.5 whose file names no sample rate).
#include "tools/model_documents.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace md = model_documents;

namespace {

bool write(const std::string& folder, const char* name, const md::Document& document) {
  std::ofstream out(folder + "/" + name);
  out << document.dump() << "\n";
  out.close();
  if (!out) std::fprintf(stderr, "write_models: cannot write %s/%s\n", folder.c_str(), name);
  return static_cast<bool>(out);
}

md::Document lstm() {
  md::Header header;
  header.sample_rate = 48000;
  header.metadata = {{"name", "lstm 1x24"}, {"loudness", -18.5}};
  return md::model("LSTM", md::lstm_config(1, 1, 24), md::uniform_weights(md::lstm_weight_count(1, 1, 24), 0.2f),
                   header);
}

md::Document smallWavenet() {
  const std::vector<nam::wavenet::LayerArrayParams> arrays = {{1, 1, 2, 4, 3, {1, 2, 4, 8}, "Tanh", false, false},
                                                              {4, 1, 1, 2, 3, {1, 2}, "Tanh", true, true}};
  md::Header header;
  header.sample_rate = 44100.0;
  return md::model("WaveNet", md::wavenet_config(arrays, 1.0),
                   md::uniform_weights(md::wavenet_weight_count(arrays), 0.3f, 5), header);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_models FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const bool ok = write(folder, "lstm.nam", lstm()) && write(folder, "wavenet.nam", smallWavenet()) &&
                  write(folder, "large_wavenet.nam", md::large_wavenet()) && write(folder, "gain.nam", md::gain(0.5));
  return ok ? 0 : 1;
}
