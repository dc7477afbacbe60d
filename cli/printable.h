#pragma once

// Text that came from outside (a file's name, a name recorded in a
// container, an error message quoting one) made safe to print on a terminal.

#include <string>
#include <string_view>

namespace cli {

/**
 * `text` with everything a terminal would act on escaped, as `ls -b` does:
 * a backslash is doubled, \a \b \t \n \v \f \r are written so, other control
 * characters (C0, DEL and the C1 range) and bytes that are not UTF-8 become
 * \ooo octal escapes, and the Unicode direction controls that reorder what
 * is shown become \uXXXX. Printable UTF-8 is kept.
 */
std::string printable(std::string_view text);

/// As printable, line by line: the line breaks of a message the program
/// composed itself stay line breaks.
std::string printable_lines(std::string_view text);

} // namespace cli
