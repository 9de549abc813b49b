// A text that is also kept where the kernel can send it without a copy: a memory file that holds
// exactly its bytes and is sealed, so that neither this process nor anyone handed the descriptor
// can ever change, grow or shrink it. Pages a socket still sends from stay valid after the file
// is closed.
#pragma once

#include <memory>
#include <string>

#include "lumox/unique_fd.hpp"

namespace lumox {

struct SealedText {
  std::string text;
  // The sealed memory file, read from offset 0; empty when none was asked for or none could be
  // made (no descriptor left, no memory), which leaves the text to be sent from `text`.
  UniqueFd file;
};

// The text, with a sealed memory file beside it when `with_file`.
std::shared_ptr<const SealedText> seal_text(std::string text, bool with_file);

}  // namespace lumox
