#include "catalog/embedded_documents.h"

#include <algorithm>

namespace quillmere::catalog {

std::optional<EmbeddedDocument> find_document(std::span<const EmbeddedDocument> documents, std::string_view name) {
  auto it = std::ranges::find(documents, name, &EmbeddedDocument::name);
  if (it == documents.end()) return std::nullopt;
  return *it;
}

}  // namespace quillmere::catalog
