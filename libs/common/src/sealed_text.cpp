/*
 * Builds the shared text object and, when asked, a sealed memory file with the same bytes, written
 * in full before the seals go on because the write seal blocks any later write.
 */
#include "lumox/sealed_text.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace lumox {

namespace {

UniqueFd sealed_file(const std::string& text) {
  UniqueFd fd(::memfd_create("lumox-text", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return {};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero-byte write gives up, and the empty UniqueFd returned leaves the text
    // without a file.
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return {};
  return fd;
}

}  // namespace

std::shared_ptr<const SealedText> seal_text(std::string text, bool with_file) {
  auto made = std::make_shared<SealedText>();
  made->text = std::move(text);
  if (with_file) made->file = sealed_file(made->text);
  return made;
}

}  // namespace lumox
