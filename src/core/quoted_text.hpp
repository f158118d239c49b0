// Reading back the quoted text form that quoteText() writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plvcore {

// Reads one quoted text starting at s[pos] (a ' or " opening it), undoing
// exactly the escapes quoteText() writes: \\ \' \" \n \r \t and \xHH. Leaves
// pos after the closing quote. ValueError for an unterminated text or an
// escape quoteText() never writes. For every text t,
// readQuotedText(quoteText(t), 0) == t.
std::string readQuotedText(std::string_view s, std::size_t& pos);

}  // namespace plvcore
