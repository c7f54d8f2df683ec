// The two ways every English text of the terminal UI reaches the screen: uiText translates a
// text (keeping the blanks around it), uiFormat translates a template and fills its {name}
// placeholders. The English text is the catalogue key.
#pragma once

#include <string>
#include <string_view>

#include "tui/services.h"

namespace kv::tui {

// Marks an English text that a table holds and the lookup gets later, so that the check of the
// translations finds it among the texts of the interface. Gives the text back as it is.
constexpr const char* uiKey(const char* text) { return text; }

std::string uiText(const Locale& loc, std::string_view text);
// Placeholders are {name} with a name of a letter then letters, digits or "_"; one whose name
// is not given stays as written. Values go in as they are, untranslated; a name given twice
// keeps its later value.
std::string uiFormat(const Locale& loc, std::string_view tmpl, FormatPairs pairs);

}  // namespace kv::tui
