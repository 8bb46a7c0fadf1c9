// Fills one slot of a plug-in's handler table for as long as it lives: the
// slot is set when the registration is made (as the bundle loads) and
// emptied again when it ends (as the bundle unloads). `table` is the
// plug-in's process-wide table.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace talmo {

template <class Table, Table& (*table)(), typename F>
class SlotRegistration {
 public:
  using Slot = std::function<F> Table::*;
  SlotRegistration(Slot slot, std::function<F> fn) : slot_(slot) { table().*slot_ = std::move(fn); }
  ~SlotRegistration() { table().*slot_ = nullptr; }
  SlotRegistration(const SlotRegistration&) = delete;
  SlotRegistration& operator=(const SlotRegistration&) = delete;

 private:
  Slot slot_;
};

}  // namespace talmo

// Declares, in a plug-in's namespace, its process-wide handler table
// `Table& table()` and `Registration<F>`, which fills one slot of it for as
// long as it lives:
//   static const Registration registered(&Table::slot, fn);
// Any callable whose parameters accept the slot's arguments fits.
#define TALMO_SLOT_TABLE(Table, table)                                                     \
  Table& table();                                                                          \
  template <typename F>                                                                    \
  struct Registration : ::talmo::SlotRegistration<Table, table, F> {                       \
    Registration(std::function<F> Table::*slot, std::type_identity_t<std::function<F>> fn) \
        : ::talmo::SlotRegistration<Table, table, F>(slot, std::move(fn)) {}               \
  }
