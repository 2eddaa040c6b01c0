// Placeholder: proves JUCE's headers compile in the project; delete when
// the controller lands.
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
namespace { [[maybe_unused]] bool probe() { return juce::MessageManager::getInstanceWithoutCreating() != nullptr; } }
