#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace desktop {

/**
 * Gives each caption a keyboard mnemonic ("&" before one letter, UTF-8 aware): the first letter
 * of a word whose key is still free, else any free letter or digit, else none. Keys in `taken`
 * (lower case, as returned by `mnemonic_key`) and keys given to earlier captions are not free,
 * so the mnemonics of one menu or one window never clash; earlier captions win. An existing "&"
 * in a caption is doubled first, so that it shows as itself.
 */
std::vector<std::string> assign_mnemonics(const std::vector<std::string>& captions,
                                          const std::vector<std::u32string>& taken = {});

/// The caption as shown and spoken: "&&" becomes "&", a marking "&" goes ("&" before a blank
/// or at the end marks nothing and stays).
std::string strip_mnemonic(std::string_view caption);

/// The lower-cased key of a caption's mnemonic, or an empty text when it has none.
std::u32string mnemonic_key(std::string_view caption);

} // namespace desktop
