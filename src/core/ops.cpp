/*
 * Binds a call's positional and keyword arguments to an operation's declared parameters and keeps
 * the table from names to operations that objects dispatch through. Invocable::invoke finds the
 * name in the object's opTable() and hands itself and the arguments to that operation's call.
 * bindArguments turns Args into one value per parameter, in declaration order, moving the values
 * out of args.
 */
#include "plvcore/ops.hpp"

namespace plvcore {

std::vector<Value> bindArguments(std::string_view op, const std::vector<Param>& params, Args& args) {
  const std::string opName(op);
  // Too many positional arguments are refused before anything is moved out of args.
  if (args.pos.size() > params.size()) {
    throw TypeError(opName + "() takes " + std::to_string(params.size()) + " positional arguments but " +
                    std::to_string(args.pos.size()) + " were given");
  }
  std::vector<std::optional<Value>> slots(params.size());
  // Positional arguments fill slots from the first parameter onward.
  for (std::size_t i = 0; i < args.pos.size(); ++i) slots[i] = std::move(args.pos[i]);
  for (auto& [k, v] : args.kw) {
    if (!k.isText()) throw TypeError(opName + "() keywords must be strings");
    const auto& key = k.asText();
    std::size_t i = 0;
    while (i < params.size() && params[i].name != key) ++i;
    if (i == params.size()) throw TypeError(opName + "() got an unexpected keyword argument '" + key + "'");
    // A keyword naming a slot already filled, positionally or by an earlier keyword, raises
    // TypeError.
    if (slots[i]) throw TypeError(opName + "() got multiple values for argument '" + key + "'");
    slots[i] = std::move(v);
  }
  std::vector<Value> out;
  out.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Empty slots take a copy of the parameter's default; the first empty slot without one raises
    // TypeError.
    if (slots[i]) {
      out.push_back(std::move(*slots[i]));
    } else if (params[i].def) {
      out.push_back(*params[i].def);
    } else {
      throw TypeError(opName + "() missing 1 required positional argument: '" + params[i].name + "'");
    }
  }
  return out;
}

OpTable& OpTable::defRaw(std::string name, std::function<Value(Invocable&, Args&)> fn) {
  // A raw operation has no parameter list; assigning replaces any operation already stored under
  // that name.
  ops_[std::move(name)] = Operation{{}, std::move(fn)};
  return *this;
}

OpTable& OpTable::remove(std::string_view name) {
  auto it = ops_.find(name);
  // Removing an absent name does nothing.
  if (it != ops_.end()) ops_.erase(it);
  return *this;
}

const Operation* OpTable::find(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

std::vector<std::string> OpTable::names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& [k, v] : ops_) out.push_back(k);
  return out;
}

Value Invocable::invoke(std::string_view name, Args args) {
  const Operation* op = opTable().find(name);
  // An unknown name raises AttributeError before any argument is looked at.
  if (!op) throw AttributeError("object has no operation '" + std::string(name) + "'");
  return op->call(*this, args);
}

}  // namespace plvcore
