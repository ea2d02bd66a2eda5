// Type tests shared by the code that walks values generically (formatting, JSON, deep hashing).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace hollin {

// Like the other tests here, this matches the exact type: const std::chrono::seconds or a
// reference to it takes the primary template and yields false, so callers must strip const and
// references first.
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsUniquePtr : std::false_type {};
// The deleter is a parameter too, so pointers with a custom deleter match, as does
// std::unique_ptr<T[]>.
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

// Raw pointers and std::weak_ptr yield false.
template <class T>
struct IsSmartPtr : std::bool_constant<IsSharedPtr<T>::value || IsUniquePtr<T>::value> {};

template <class T>
struct IsStdArray : std::false_type {};
// Built-in arrays such as int[4] do not match.
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsSpan : std::false_type {};
// N also covers std::dynamic_extent, so both std::span<int> and std::span<int, 4> match.
template <class T, size_t N>
struct IsSpan<std::span<T, N>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
// std::vector<bool> matches as well, although its elements are reached through proxy objects.
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStdMap : std::false_type {};
// Any comparator and allocator are accepted, but std::multimap is a different template and yields
// false.
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsUnorderedMap : std::false_type {};
template <class K, class V, class H, class E, class A>
struct IsUnorderedMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// std::map or std::unordered_map.
template <class T>
struct IsMap : std::bool_constant<IsStdMap<T>::value || IsUnorderedMap<T>::value> {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// std::pair or std::tuple.
template <class T>
struct IsTuple : std::false_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};
// The empty std::tuple<> matches too; std::array does not, even though it supports std::get.
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

}  // namespace hollin
