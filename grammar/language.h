// The language object of the generated parser. Static and immutable: any thread may ask for
// it any number of times, and it is never freed. Every caller creates its own TSParser.
#pragma once

#include <tree_sitter/api.h>

extern "C" const TSLanguage* tree_sitter_velmor(void);
