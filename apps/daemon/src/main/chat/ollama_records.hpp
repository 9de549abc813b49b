// What the daemon reads from the local Ollama server's non-streaming replies: the chat reply and
// the model list. Both are read strictly: a repeated key, a missing field or text after the value
// makes the whole reply unusable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "main/records/json_reader.hpp"

namespace lumox::chat {

struct RespMessage {
  std::string role;
  std::string content;
};

struct Resp {
  RespMessage message;
};

struct TagDetails {
  std::string family;
};

struct Tag {
  std::string name;
  std::uint64_t size = 0;
  TagDetails details;
};

struct TagsResponse {
  std::vector<Tag> models;
};

}  // namespace lumox::chat

namespace lumox::records {

template <>
struct Schema<chat::RespMessage> {
  static constexpr std::string_view name = "Message";
  static constexpr std::array fields{field<&chat::RespMessage::role>("role"),
                                     field<&chat::RespMessage::content>("content")};
};

template <>
struct Schema<chat::Resp> {
  static constexpr std::string_view name = "Resp";
  static constexpr std::array fields{field<&chat::Resp::message>("message")};
};

template <>
struct Schema<chat::TagDetails> {
  static constexpr std::string_view name = "TagDetails";
  static constexpr std::array fields{field<&chat::TagDetails::family>("family")};
};

template <>
struct Schema<chat::Tag> {
  static constexpr std::string_view name = "Tag";
  static constexpr std::array fields{field<&chat::Tag::name>("name"), field<&chat::Tag::size>("size"),
                                     field<&chat::Tag::details>("details")};
};

template <>
struct Schema<chat::TagsResponse> {
  static constexpr std::string_view name = "TagsResponse";
  static constexpr std::array fields{field<&chat::TagsResponse::models>("models")};
};

}  // namespace lumox::records
