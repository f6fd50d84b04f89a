// The post-processing mode of an application profile, applied to the text of
// one dictation. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

enum class PostprocessMode { Default, Plain, Markdown, Code };
enum class CodeCase { Snake, Camel, Kebab };

// Profile texts: "default", "plain", "markdown", "code" and "snake", "camel",
// "kebab". Anything else, other letter case included, reads as Default / Snake.
PostprocessMode parse_postprocess_mode(std::string_view text);
CodeCase parse_code_case(std::string_view text);
std::string_view postprocess_mode_text(PostprocessMode mode);
std::string_view code_case_text(CodeCase code_case);

// Plain strips Markdown line by line; Code (only when the dictation said
// "code mode") turns the whole text into one identifier; the others leave it.
std::string apply_postprocess_mode(std::string_view text, PostprocessMode mode, bool code_mode,
                                   CodeCase code_case);

// Removes pairs of `delimiter` from left to right, keeping what they enclose;
// an unpaired delimiter stays with everything after it.
std::string strip_paired_delimiter(std::string_view text, std::string_view delimiter);

}  // namespace velmora
