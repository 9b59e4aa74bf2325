// Writes contents into a database folder's store, one after another, and
// prints "ack <id> <length> <digest>" after each write returned (that is,
// was committed).  The durability test kills it at a random moment.
//
//   localengine_store_writer DIR COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "localengine/store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto store = localengine::Store::Open(argv[1], false);
  const int64_t repository = store->Repositories().at(0).id;
  const long count = std::strtol(argv[2], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    std::string body(static_cast<size_t>(100 + (i * 7919) % 5000), '\0');
    for (size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((i * 31 + static_cast<long>(j)) & 0xFF);
    localengine::ContentRecord r = store->AddContent(repository, body);
    std::printf("ack %llu %llu %s\n", static_cast<unsigned long long>(r.id),
                static_cast<unsigned long long>(r.length), r.digest.c_str());
    std::fflush(stdout);
  }
  return 0;
}
