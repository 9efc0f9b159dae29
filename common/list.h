// A list that remembers whether it was ever filled, so that JSON can tell an
// absent list (written as null) from an empty one (written as []).
#pragma once

#include <vector>

namespace tr {

template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List(const std::vector<T>& v) : std::vector<T>(v), filled_(true) {}  // NOLINT
  List(std::vector<T>&& v) : std::vector<T>(std::move(v)), filled_(true) {}  // NOLINT

  // Null when it never held anything and was never marked as filled.
  bool isNull() const { return !filled_ && this->empty(); }
  void markFilled() { filled_ = true; }

 private:
  bool filled_ = false;
};

}  // namespace tr
