// Model file parsing: from the project's JSON tape into a `ModelFile`. The tape is flat,
// so nothing here recurses; a container's submodels are read one level down, in a loop.
#include <cmath>
#include <limits>

#include "json_tape.hpp"
#include "nam.hpp"
#include "nam_sizes.hpp"

namespace tarvik_amp::nam {

using tarvik_common::json::JsonTape;
using Kind = JsonTape::Kind;

// Only a weight count mismatch uses the two numbers; the other kinds put their text in detail.
// Other leaves the switch for the shared return at the end.
std::string RunnerError::message() const {
  switch (kind) {
    case ErrorKind::NotModelFile:
      return "not a model file: " + detail;
    case ErrorKind::UnbuildableArchitecture:
      return "architecture cannot be built: " + detail;
    case ErrorKind::WeightCountMismatch:
      return "configuration implies " + std::to_string(expected) + " weights but the file has " +
             std::to_string(found);
    case ErrorKind::Other:
      break;
  }
  return "unsupported: " + detail;
}

namespace {

// For a document whose structure is wrong: a missing member or a value of the wrong kind.
std::unexpected<RunnerError> not_model(std::string detail) {
  return std::unexpected(RunnerError{ErrorKind::NotModelFile, 0, 0, std::move(detail)});
}
// For a document that can be read but asks for something this runner does not accept.
std::unexpected<RunnerError> unsupported(std::string detail) {
  return std::unexpected(RunnerError{ErrorKind::Other, 0, 0, std::move(detail)});
}

// `"key" what`, built by appends (GCC 12 warns falsely on chained string additions).
std::string about(std::string_view key, std::string_view what) {
  std::string s;
  // The extra 3 covers the two quotes and the space: channels with "is missing" gives 8 + 10 + 3 =
  // 21 characters.
  s.reserve(key.size() + what.size() + 3);
  s += '"';
  s += key;
  s += "\" ";
  s += what;
  return s;
}

bool is_number(const JsonTape::Node& n) {
  return n.kind == Kind::Integer || n.kind == Kind::Unsigned || n.kind == Kind::Float;
}

// Call it only after is_number: any other kind falls into the default branch and reads the
// floating-point field. Integers beyond 2^53 may be rounded by the conversion.
double number_of(const JsonTape::Node& n) {
  switch (n.kind) {
    case Kind::Integer:
      return static_cast<double>(n.integer);
    case Kind::Unsigned:
      return static_cast<double>(n.unsigned_integer);
    default:
      return n.number;
  }
}

// A configuration size: a JSON integer from 1 to 2^32 - 1. A non-integer is a structure
// fault; zero, negative or larger values are unsupported.
std::expected<std::uint32_t, RunnerError> read_size(const JsonTape& tape, std::uint32_t object,
                                                    std::string_view key) {
  // Throughout this file an index of 0 from find means that the key is absent.
  const std::uint32_t v = tape.find(object, key);
  if (v == 0) {
    return not_model(about(key, "is missing"));
  }
  const JsonTape::Node& n = tape[v];
  // The Integer kind is taken to mean a negative value; sizes that can be accepted arrive as
  // Unsigned.
  if (n.kind == Kind::Integer) {
    return unsupported(about(key, "is negative"));
  }
  if (n.kind != Kind::Unsigned) {
    return not_model(about(key, "is not an integer"));
  }
  // Checked before the cast, which would otherwise wrap: 4294967297 would turn into 1 and pass as
  // a valid size.
  if (n.unsigned_integer == 0 || n.unsigned_integer > std::numeric_limits<std::uint32_t>::max()) {
    return unsupported(about(key, "is out of range"));
  }
  return static_cast<std::uint32_t>(n.unsigned_integer);
}

// A missing key and a value of another kind give the same error, so these flags have no default.
std::expected<bool, RunnerError> read_bool(const JsonTape& tape, std::uint32_t object, std::string_view key) {
  const std::uint32_t v = tape.find(object, key);
  if (v == 0 || (tape[v].kind != Kind::True && tape[v].kind != Kind::False)) {
    return not_model(about(key, "is not a boolean"));
  }
  return tape[v].kind == Kind::True;
}

std::expected<Activation, RunnerError> read_activation(const JsonTape& tape, std::uint32_t object) {
  const std::uint32_t v = tape.find(object, "activation");
  if (v == 0) {
    return not_model("missing \"activation\"");
  }
  // Tested before the string check so that these forms are reported as unsupported and not as a
  // broken file.
  if (tape[v].kind == Kind::Object || tape[v].kind == Kind::Array) {
    return unsupported("activation given as an object or per layer");
  }
  if (tape[v].kind != Kind::String) {
    return not_model("\"activation\" is not a string");
  }
  // The match is exact, including case. Fasttanh keeps its own value here, although the audio code
  // runs it through the same tanh as Tanh.
  const std::string_view name = tape.text(tape[v]);
  if (name == "Tanh") return Activation::Tanh;
  if (name == "ReLU") return Activation::ReLU;
  if (name == "Sigmoid") return Activation::Sigmoid;
  if (name == "Hardtanh") return Activation::Hardtanh;
  if (name == "LeakyReLU") return Activation::LeakyReLU;
  if (name == "Fasttanh") return Activation::Fasttanh;
  return unsupported("activation \"" + std::string(name) + "\"");
}

// Members that only the second WaveNet generation carries.
bool is_a2_layer_key(std::string_view key) {
  static constexpr std::string_view keys[] = {
      "kernel_sizes",         "bottleneck",   "layer1x1",          "head", "head1x1", "gating_mode",
      "secondary_activation", "groups_input", "groups_input_mixin"};
  for (const std::string_view k : keys) {
    if (key == k) return true;
  }
  // Matches by suffix, so any key that ends this way counts, whatever comes before it.
  return key.ends_with("_film");
}

bool has_a2_member(const JsonTape& tape, std::uint32_t object, bool (*is_a2)(std::string_view)) {
  // Steps from key to key: the first key follows the object node, and next skips the whole value.
  // Keys nested inside a value are therefore not tested.
  for (std::uint32_t k = object + 1; k < tape[object].end; k = tape.next(JsonTape::value_of(k))) {
    if (is_a2(tape.text(tape[k]))) return true;
  }
  return false;
}

bool is_a2_model_key(std::string_view key) {
  return key == "condition_dsp" || key == "in_channels" || key == "slimmable";
}

// Besides reading the fields, this enforces the shapes the audio code multiplies without checking:
// one condition row, arrays that chain, and one final output.
std::expected<WaveNetConfig, RunnerError> read_wavenet(const JsonTape& tape, std::uint32_t config) {
  if (has_a2_member(tape, config, is_a2_model_key)) {
    return unsupported("WaveNet extensions beyond the first generation");
  }
  const std::uint32_t head = tape.find(config, "head");
  // An explicit null counts as no head; any other value is refused.
  if (head != 0 && tape[head].kind != Kind::Null) {
    return unsupported("a model-level head");
  }
  const std::uint32_t scale = tape.find(config, "head_scale");
  if (scale == 0 || !is_number(tape[scale])) {
    return not_model("\"head_scale\" is not a number");
  }
  const std::uint32_t layers = tape.find(config, "layers");
  if (layers == 0 || tape[layers].kind != Kind::Array) {
    return not_model("\"layers\" is not an array");
  }
  // At least one array is required because the chaining check below and process_block both call
  // back() on the array list.
  if (tape[layers].count == 0) {
    return unsupported("a WaveNet without layer arrays");
  }
  WaveNetConfig out;
  // Kept for the configuration only: build_wavenet takes the scale it runs with from the last
  // weight.
  out.head_scale = number_of(tape[scale]);
  // The elements lie between the array node and its end; next jumps over everything inside one
  // layer array.
  for (std::uint32_t a = layers + 1; a < tape[layers].end; a = tape.next(a)) {
    if (tape[a].kind != Kind::Object) {
      return not_model("a layer array is not an object");
    }
    // Done before the fields are read: a layer that has "kernel_sizes" but no "kernel_size" is
    // then reported as unsupported instead of as missing a key.
    if (has_a2_member(tape, a, is_a2_layer_key)) {
      return unsupported("WaveNet layer-array extensions beyond the first generation");
    }
    LayerArrayConfig la;
    // Pairs each key with the field it fills, so all five sizes go through read_size and end up at
    // least 1. The first failure is returned and la is dropped.
    for (auto [key, field] :
         {std::pair{"input_size", &la.input_size}, std::pair{"condition_size", &la.condition_size},
          std::pair{"head_size", &la.head_size}, std::pair{"channels", &la.channels},
          std::pair{"kernel_size", &la.kernel_size}}) {
      const auto v = read_size(tape, a, key);
      if (!v) return std::unexpected(v.error());
      *field = *v;
    }
    const auto act = read_activation(tape, a);
    if (!act) return std::unexpected(act.error());
    la.activation = *act;
    const auto gated = read_bool(tape, a, "gated");
    if (!gated) return std::unexpected(gated.error());
    la.gated = *gated;
    const auto bias = read_bool(tape, a, "head_bias");
    if (!bias) return std::unexpected(bias.error());
    la.head_bias = *bias;
    const std::uint32_t dil = tape.find(a, "dilations");
    if (dil == 0 || tape[dil].kind != Kind::Array) {
      return not_model("\"dilations\" is not an array");
    }
    // An array needs a layer, since its last layer is what writes the output that the next array
    // reads.
    if (tape[dil].count == 0) {
      return unsupported("a layer array without layers");
    }
    for (std::uint32_t d = dil + 1; d < tape[dil].end; d = tape.next(d)) {
      if (tape[d].kind == Kind::Integer) return unsupported("a negative dilation");
      if (tape[d].kind != Kind::Unsigned) return not_model("a dilation is not an integer");
      // Kept in 64 bits until it has been compared with the limit: cast directly, 4294967297 would
      // become a dilation of 1.
      const std::uint64_t value = tape[d].unsigned_integer;
      // With a dilation of 0 all taps of the convolution would read the same column.
      if (value == 0) return unsupported("a dilation of 0");
      // Anything this large is refused by the receptive-field bound below.
      la.dilations.push_back(value > kMaxReceptiveField ? static_cast<std::uint32_t>(kMaxReceptiveField + 1)
                                                        : static_cast<std::uint32_t>(value));
    }
    if (la.channels > kMaxChannels || la.head_size > kMaxChannels || la.input_size > kMaxChannels) {
      return unsupported("more than 64 channels in a layer array");
    }
    // The model's condition matrix has a single row, so mixin must have exactly one column.
    if (la.condition_size != 1) {
      return unsupported("a condition other than the input sample");
    }
    out.arrays.push_back(std::move(la));
  }
  // Chaining: the first array reads the input sample; each later one reads the previous
  // array's output, and its head accumulator starts from the previous head output.
  for (std::size_t i = 0; i < out.arrays.size(); ++i) {
    const LayerArrayConfig& la = out.arrays[i];
    // The next array's rechannel matrix multiplies the previous output, which has one row per
    // channel. If array 0 has 16 channels and head size 8, array 1 needs input_size 16.
    if (i == 0 ? la.input_size != 1 : la.input_size != out.arrays[i - 1].channels) {
      return unsupported("layer array input size does not chain");
    }
    // In the same example array 1 needs 8 channels, because the previous head output is copied
    // straight into its head accumulator.
    if (i > 0 && la.channels != out.arrays[i - 1].head_size) {
      return unsupported("layer array channels do not match the previous head size");
    }
  }
  // process_block takes its samples from row 0 of the last head output, so further rows would be
  // lost.
  if (out.arrays.back().head_size != 1) {
    return unsupported("a head with more than one output");
  }
  return out;
}

std::expected<LstmConfig, RunnerError> read_lstm(const JsonTape& tape, std::uint32_t config) {
  LstmConfig out;
  for (auto [key, field] :
       {std::pair{"num_layers", &out.num_layers}, std::pair{"input_size", &out.input_size},
        std::pair{"hidden_size", &out.hidden_size}}) {
    const auto v = read_size(tape, config, key);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // The first layer's input is written as the single element xh(0), which leaves no place for a
  // second input.
  if (out.input_size != 1) {
    return unsupported("an LSTM with more than one input");
  }
  return out;
}

// Loudness is optional: anything missing, of the wrong kind or out of range gives an empty result
// and never rejects the model.
std::optional<float> read_loudness(const JsonTape& tape, std::uint32_t model) {
  const std::uint32_t meta = tape.find(model, "metadata");
  if (meta == 0 || tape[meta].kind != Kind::Object) {
    return std::nullopt;
  }
  const std::uint32_t l = tape.find(meta, "loudness");
  if (l == 0 || !is_number(tape[l])) {
    return std::nullopt;
  }
  const double v = number_of(tape[l]);
  // The negated comparison also catches NaN, and it keeps values too large for a float away from
  // the cast.
  if (!(std::abs(v) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    return std::nullopt;
  }
  return static_cast<float>(v);
}

// Holds tape indices and a text view, not copies, so use it only with the tape it was read from
// and while that tape is alive.
struct Header {
  std::string_view architecture;
  std::uint32_t config = 0;
  std::uint32_t weights = 0;
  std::optional<double> sample_rate;
};

// Checks only the members that plain models and containers share. The architecture name is not
// judged here; parse_model and parse_plain branch on it.
std::expected<Header, RunnerError> read_header(const JsonTape& tape, std::uint32_t model) {
  if (tape[model].kind != Kind::Object) {
    return not_model("the model is not an object");
  }
  Header h;
  const std::uint32_t arch = tape.find(model, "architecture");
  if (arch == 0 || tape[arch].kind != Kind::String) {
    return not_model("\"architecture\" is not a string");
  }
  h.architecture = tape.text(tape[arch]);
  h.config = tape.find(model, "config");
  if (h.config == 0 || tape[h.config].kind != Kind::Object) {
    return not_model("\"config\" is not an object");
  }
  h.weights = tape.find(model, "weights");
  // A container needs this array too; parse_model then requires it to be empty.
  if (h.weights == 0 || tape[h.weights].kind != Kind::Array) {
    return not_model("\"weights\" is not an array");
  }
  const std::uint32_t rate = tape.find(model, "sample_rate");
  // A missing or null rate leaves the field empty, so that later code can apply the default.
  if (rate != 0 && tape[rate].kind != Kind::Null) {
    if (!is_number(tape[rate])) {
      return not_model("\"sample_rate\" is not a number");
    }
    h.sample_rate = number_of(tape[rate]);
  }
  return h;
}

// One WaveNet or LSTM model object: configuration checked and bounded, then weights read.
std::expected<ModelFile, RunnerError> parse_plain(const JsonTape& tape, std::uint32_t model,
                                                  const Header& h) {
  ModelFile out;
  out.sample_rate = h.sample_rate;
  out.metadata.loudness = read_loudness(tape, model);
  std::optional<std::uint64_t> expected;
  std::optional<std::uint64_t> state;
  if (h.architecture == "WaveNet") {
    auto config = read_wavenet(tape, h.config);
    if (!config) return std::unexpected(config.error());
    // The bound is tested before the weight count and state size, so a model that reaches too far
    // back gets its own message.
    const std::optional<std::uint64_t> rf = wavenet_receptive_field(*config);
    if (!rf || *rf > kMaxReceptiveField) {
      return unsupported("a receptive field over 131072 samples");
    }
    expected = expected_weight_count(*config);
    state = wavenet_state_bytes(*config);
    out.config = std::move(*config);
  } else if (h.architecture == "LSTM") {
    auto config = read_lstm(tape, h.config);
    if (!config) return std::unexpected(config.error());
    expected = expected_weight_count(*config);
    state = lstm_state_bytes(*config);
    out.config = *config;
  } else {
    return std::unexpected(
        RunnerError{ErrorKind::UnbuildableArchitecture, 0, 0, std::string(h.architecture)});
  }
  // An empty optional is treated like a state over the limit.
  if (!expected || !state || *state > kMaxStateBytes) {
    return unsupported("a model state over 64 MiB");
  }
  const std::uint64_t found = tape[h.weights].count;
  // Compared before the reserve, so the memory asked for matches what the bounded configuration
  // implies.
  if (found != *expected) {
    return std::unexpected(RunnerError{ErrorKind::WeightCountMismatch, *expected, found, {}});
  }
  out.weights.reserve(found);
  for (std::uint32_t w = h.weights + 1; w < tape[h.weights].end; w = tape.next(w)) {
    if (!is_number(tape[w])) {
      return not_model("a weight is not a number");
    }
    const double v = number_of(tape[w]);
    // Refuses NaN and magnitudes such as 1e39 that a float cannot hold. Very small values pass:
    // 1e-50 becomes 0.
    if (!(std::abs(v) <= static_cast<double>(std::numeric_limits<float>::max()))) {
      return unsupported("a weight outside single precision");
    }
    out.weights.push_back(static_cast<float>(v));
  }
  return out;
}

}  // namespace

// Handles the single level of nesting: a plain model goes directly to parse_plain, while a
// container is checked as a whole and gives its last submodel.
std::expected<ModelFile, RunnerError> parse_model(const JsonTape& tape, std::uint32_t root) {
  if (root >= tape.size()) {
    return not_model("empty document");
  }
  const auto header = read_header(tape, root);
  if (!header) return std::unexpected(header.error());
  if (header->architecture != "SlimmableContainer") {
    return parse_plain(tape, root, *header);
  }
  // A container: submodels with strictly ascending "max_value", the last at least 1.0,
  // one shared sample rate; no slim control exists here, so the last submodel runs.
  if (tape[header->weights].count != 0) {
    return std::unexpected(RunnerError{ErrorKind::WeightCountMismatch, 0, tape[header->weights].count, {}});
  }
  const std::uint32_t subs = tape.find(header->config, "submodels");
  if (subs == 0 || tape[subs].kind != Kind::Array) {
    return not_model("\"submodels\" is not an array");
  }
  // From here on the loop runs at least once, so last holds a value when it is dereferenced after
  // the loop.
  if (tape[subs].count == 0) {
    return unsupported("a container without submodels");
  }
  // Used only for comparison: a container without a rate accepts submodels that state the default
  // rate or none.
  const double rate = header->sample_rate.value_or(kDefaultSampleRate);
  // Lets any finite first max_value pass the ascending test.
  double previous = -std::numeric_limits<double>::infinity();
  std::optional<ModelFile> last;
  for (std::uint32_t s = subs + 1; s < tape[subs].end; s = tape.next(s)) {
    if (tape[s].kind != Kind::Object) {
      return not_model("a submodel is not an object");
    }
    const std::uint32_t max_value = tape.find(s, "max_value");
    const std::uint32_t model = tape.find(s, "model");
    if (max_value == 0 || !is_number(tape[max_value]) || model == 0) {
      return not_model("a submodel lacks \"max_value\" or \"model\"");
    }
    const double mv = number_of(tape[max_value]);
    // Equal neighbours fail as well: 0.5 followed by 0.5 is refused.
    if (!(mv > previous)) {
      return unsupported("submodel max_value not strictly ascending");
    }
    previous = mv;
    const auto sub_header = read_header(tape, model);
    if (!sub_header) return std::unexpected(sub_header.error());
    // Caught here for a clear message; parse_plain would report it as an architecture that cannot
    // be built.
    if (sub_header->architecture == "SlimmableContainer") {
      return unsupported("a container inside a container");
    }
    if (sub_header->sample_rate && *sub_header->sample_rate != rate) {
      return unsupported("submodels at another sample rate than the container");
    }
    // Every submodel is parsed in full, so a fault in one that will not run still rejects the
    // file. Each success replaces the one before.
    auto parsed = parse_plain(tape, model, *sub_header);
    if (!parsed) return std::unexpected(parsed.error());
    last = std::move(*parsed);
  }
  // previous now holds the last max_value: 0.25, 0.5, 1.0 passes, while 0.25, 0.5 stops here.
  if (!(previous >= 1.0)) {
    return unsupported("the last submodel's max_value is below 1.0");
  }
  // Loudness: the container's own metadata when it states one, else the running
  // submodel's (the format leaves this open).
  const std::optional<float> own = read_loudness(tape, root);
  if (own) {
    last->metadata.loudness = own;
  }
  // Replaces the submodel's own rate, even with an empty one. Nothing is lost: a rate the submodel
  // stated was equal to the container's, or to the default if the container had none.
  last->sample_rate = header->sample_rate;
  last->container = true;
  // The explicit move is needed because *last is not a plain local variable; without it the whole
  // weight vector would be copied.
  return std::move(*last);
}

// The tape lives only for this call. That is enough, because the result holds its own weights and
// sizes, and error texts are copied into strings.
std::expected<ModelFile, RunnerError> parse_model_text(std::string_view text) {
  JsonTape tape;
  if (!tape.read(text)) {
    return not_model(tape.error());
  }
  return parse_model(tape, 0);
}

}  // namespace tarvik_amp::nam
