// Cases for scripts/check-nodiscard.py --self-test (not built): the check must report exactly the
// lines marked "// reported", every declaration that returns a std::expected without
// [[nodiscard]], and none of the others.

#include <expected>
#include <string>

template <class T>
using Expected = std::expected<T, int>;
using Status = Expected<void>;

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using std::expected<T, std::string>::expected;
};

std::expected<int, int> direct();  // reported
Status through_an_alias();         // reported
[[nodiscard]] Status marked();
[[gnu::warn_unused_result]] Status marked_the_gnu_way();
Status defined_without_a_declaration() { return {}; }  // reported
[[nodiscard]] Status declared_then_defined();
Status declared_then_defined() { return {}; }
Result<int> a_nodiscard_class();
int not_an_expected();

namespace {
Status in_an_anonymous_namespace() { return {}; }  // reported
}  // namespace

template <class T>
std::expected<T, int> never_instantiated();  // reported

template <class T>
class Channel {
 public:
  std::expected<T, int> recv();  // reported
  [[nodiscard]] std::expected<T, int> try_recv();
  [[nodiscard]] Expected<T> through_an_alias_template();
};

template <class T>
class NeverInstantiated {
 public:
  Expected<T> receive();  // reported
};

struct Steps {
  Status unmarked_step();  // reported
  [[nodiscard]] Status marked_step();
};
Status Steps::unmarked_step() { return {}; }  // reported
Status Steps::marked_step() { return {}; }

int use() {
  auto lambda = []() -> Status { return {}; };
  Channel<int> channel;
  (void)channel.recv();
  (void)channel.try_recv();
  (void)lambda();
  (void)in_an_anonymous_namespace();
  return 0;
}
