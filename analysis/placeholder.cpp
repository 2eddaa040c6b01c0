// Placeholder until this folder's first unit lands; delete it then.
namespace { [[maybe_unused]] constexpr int placeholder = 0; }
