// The copy of a sentence of a model's answer that the answer filter matches its patterns against.
//
// Models dress their words: Markdown emphasis and code, HTML tags and entities, typographic
// quotes and apostrophes, no-break, zero-width and other invisible characters, look-alike
// letters of other scripts, footnote marks and symbols stuck to a word, line breaks. The folded
// copy undoes all of that so that a claim reads as plain words, in this order:
//   1. HTML tags go: formatting tags that may stand inside a word (b, strong, i, em, u, s, del,
//      ins, mark, code, span, a, font, small, big, tt, kbd, samp, var, q, abbr, cite) become
//      nothing, every other tag (br, p, sup, li, ...) a space.
//   2. HTML character references are decoded: the numeric ones and the common named ones
//      (&nbsp;, &amp;, &quot;, &apos;, &lt;, &gt;, the typographic quotes, &shy;, &zwj;, &zwnj;,
//      &lrm;, &rlm;, &ensp;, &emsp;, &thinsp;).
//   3. Other numbers and other symbols (superscript digits, circled numbers, fractions, ™, ®,
//      emoji) become a space, before they could fold into letters or digits that join a word.
//   4. Unicode compatibility folding with case folding (NFKC_Casefold), which also drops every
//      default-ignorable character (zero-width spaces and joiners, soft hyphens, word joiners,
//      variation selectors).
//   5. Typographic apostrophes become "'", typographic quotes '"'; the Markdown marks "*", "_",
//      "`" and "~" go, and so does every remaining format or control character; white space
//      becomes a space; a letter of another script that looks like a Latin letter (Cyrillic a,
//      Greek o, ...) becomes that Latin letter.
//   6. Quotes go: every '"', and every "'" that does not stand between two letters.
//   7. Runs of spaces become one space, and spaces at both ends go.
// The copy is only ever matched, never shown. Thread-safe; never fails (bytes that are not
// UTF-8 read as U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace brackwen {

std::string fold_sentence(std::string_view text);

}  // namespace brackwen
