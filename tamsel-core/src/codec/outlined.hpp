#pragma once
// The bodies of an outlined codec (record.hpp), for the one file that
// instantiates them: `template struct codec::Outlined<T>;`.
#include "core/codec/codec.hpp"

namespace tamsel::codec {

template <class T>
void Outlined<T>::write(MsgpackWriter& w, const T& v) {
    detail::InlineCodec<T>::write(w, v);
}
template <class T>
void Outlined<T>::write(JsonWriter& w, const T& v) {
    detail::InlineCodec<T>::write(w, v);
}
template <class T>
void Outlined<T>::read(MsgpackReader& r, T& v) {
    detail::InlineCodec<T>::read(r, v);
}
template <class T>
void Outlined<T>::read(JsonReader& r, T& v) {
    detail::InlineCodec<T>::read(r, v);
}

}  // namespace tamsel::codec
