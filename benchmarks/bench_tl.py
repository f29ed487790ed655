"""Quarn.tl against msgpack on the same dictionaries, and compile against json.loads.

Run standalone (``python benchmarks/bench_tl.py``) or through the benchmark
runner, which imports this file and calls ``main()``. Everything runs in one
process; each figure is the best of several timed rounds.

The schema is a messaging API written in TL notation below and turned into
the JSON form that ``TLParser`` takes. For the compile figure it is padded with
generated entries of the same shapes up to well over 1,500 entries.
"""

from __future__ import annotations

import json
import sys
import time
import zlib

import msgpack

from Quarn.tl import TLParser, TLSchemaCompiler

# One entry a line: name params... = Type; the id is the CRC-32 of the name.
# Lines after "---functions---" are methods.
SCHEMA_TL = r"""
boolFalse = Bool
boolTrue = Bool
true = True
inputPeerEmpty = InputPeer
inputPeerSelf = InputPeer
inputPeerUser user_id:long access_hash:long = InputPeer
inputPeerChat chat_id:long = InputPeer
inputPeerChannel channel_id:long access_hash:long = InputPeer
inputUser user_id:long access_hash:long = InputUser
peerUser user_id:long = Peer
peerChat chat_id:long = Peer
peerChannel channel_id:long = Peer
userStatusEmpty = UserStatus
userStatusOnline expires:int = UserStatus
userStatusOffline was_online:int = UserStatus
userStatusRecently flags:# by_me:flags.0?true = UserStatus
userProfilePhoto flags:# has_video:flags.0?true personal:flags.2?true photo_id:long stripped_thumb:flags.1?bytes dc_id:int = UserProfilePhoto
username flags:# editable:flags.0?true active:flags.1?true username:string = Username
restrictionReason platform:string reason:string text:string = RestrictionReason
emojiStatus document_id:long = EmojiStatus
peerColor flags:# color:flags.0?int background_emoji_id:flags.1?long = PeerColor
user flags:# self:flags.10?true contact:flags.11?true mutual_contact:flags.12?true deleted:flags.13?true bot:flags.14?true verified:flags.17?true restricted:flags.18?true min:flags.20?true premium:flags.28?true flags2:# bot_can_edit:flags2.1?true close_friend:flags2.2?true stories_hidden:flags2.3?true id:long access_hash:flags.0?long first_name:flags.1?string last_name:flags.2?string username:flags.3?string phone:flags.4?string photo:flags.5?UserProfilePhoto status:flags.6?UserStatus bot_info_version:flags.14?int restriction_reason:flags.18?Vector<RestrictionReason> bot_inline_placeholder:flags.19?string lang_code:flags.22?string emoji_status:flags.30?EmojiStatus usernames:flags2.0?Vector<Username> stories_max_id:flags2.5?int color:flags2.8?PeerColor profile_color:flags2.9?PeerColor = User
chatPhotoEmpty = ChatPhoto
chatPhoto flags:# has_video:flags.0?true photo_id:long stripped_thumb:flags.1?bytes dc_id:int = ChatPhoto
chat flags:# creator:flags.0?true left:flags.2?true deactivated:flags.5?true noforwards:flags.25?true id:long title:string photo:ChatPhoto participants_count:int date:int version:int = Chat
channel flags:# creator:flags.0?true broadcast:flags.5?true verified:flags.7?true megagroup:flags.8?true signatures:flags.11?true min:flags.12?true scam:flags.19?true has_link:flags.20?true flags2:# stories_hidden:flags2.1?true id:long access_hash:flags.13?long title:string username:flags.6?string photo:ChatPhoto date:int restriction_reason:flags.9?Vector<RestrictionReason> participants_count:flags.17?int usernames:flags2.0?Vector<Username> color:flags2.7?PeerColor level:flags2.10?int = Chat
photoSizeEmpty type:string = PhotoSize
photoSize type:string w:int h:int size:int = PhotoSize
photoCachedSize type:string w:int h:int bytes:bytes = PhotoSize
photoStrippedSize type:string bytes:bytes = PhotoSize
photoSizeProgressive type:string w:int h:int sizes:Vector<int> = PhotoSize
photoEmpty id:long = Photo
photo flags:# has_stickers:flags.0?true id:long access_hash:long file_reference:bytes date:int sizes:Vector<PhotoSize> video_sizes:flags.1?Vector<VideoSize> dc_id:int = Photo
videoSize flags:# type:string w:int h:int size:int video_start_ts:flags.0?double = VideoSize
documentAttributeImageSize w:int h:int = DocumentAttribute
documentAttributeAnimated = DocumentAttribute
documentAttributeVideo flags:# round_message:flags.0?true supports_streaming:flags.1?true nosound:flags.3?true duration:double w:int h:int preload_prefix_size:flags.2?int = DocumentAttribute
documentAttributeAudio flags:# voice:flags.10?true duration:int title:flags.0?string performer:flags.1?string waveform:flags.2?bytes = DocumentAttribute
documentAttributeFilename file_name:string = DocumentAttribute
document flags:# id:long access_hash:long file_reference:bytes date:int mime_type:string size:long thumbs:flags.0?Vector<PhotoSize> video_thumbs:flags.1?Vector<VideoSize> dc_id:int attributes:Vector<DocumentAttribute> = Document
messageMediaEmpty = MessageMedia
messageMediaPhoto flags:# spoiler:flags.3?true photo:flags.0?Photo ttl_seconds:flags.2?int = MessageMedia
messageMediaDocument flags:# nopremium:flags.3?true spoiler:flags.4?true document:flags.0?Document alt_document:flags.5?Document ttl_seconds:flags.2?int = MessageMedia
geoPoint flags:# long:double lat:double access_hash:long accuracy_radius:flags.0?int = GeoPoint
messageMediaGeo geo:GeoPoint = MessageMedia
messageEntityUnknown offset:int length:int = MessageEntity
messageEntityMention offset:int length:int = MessageEntity
messageEntityHashtag offset:int length:int = MessageEntity
messageEntityBold offset:int length:int = MessageEntity
messageEntityItalic offset:int length:int = MessageEntity
messageEntityCode offset:int length:int = MessageEntity
messageEntityPre offset:int length:int language:string = MessageEntity
messageEntityTextUrl offset:int length:int url:string = MessageEntity
messageEntityMentionName offset:int length:int user_id:long = MessageEntity
messageEntityCustomEmoji offset:int length:int document_id:long = MessageEntity
messageFwdHeader flags:# imported:flags.7?true saved_out:flags.11?true from_id:flags.0?Peer from_name:flags.5?string date:int channel_post:flags.2?int post_author:flags.3?string saved_from_peer:flags.4?Peer saved_from_msg_id:flags.4?int psa_type:flags.6?string = MessageFwdHeader
messageReplyHeader flags:# reply_to_scheduled:flags.2?true forum_topic:flags.3?true quote:flags.9?true reply_to_msg_id:flags.4?int reply_to_peer_id:flags.0?Peer reply_to_top_id:flags.1?int quote_text:flags.6?string quote_entities:flags.7?Vector<MessageEntity> quote_offset:flags.10?int = MessageReplyHeader
keyboardButton text:string = KeyboardButton
keyboardButtonUrl text:string url:string = KeyboardButton
keyboardButtonCallback flags:# requires_password:flags.0?true text:string data:bytes = KeyboardButton
keyboardButtonRow buttons:Vector<KeyboardButton> = KeyboardButtonRow
replyInlineMarkup rows:Vector<KeyboardButtonRow> = ReplyMarkup
reactionEmpty = Reaction
reactionEmoji emoticon:string = Reaction
reactionCustomEmoji document_id:long = Reaction
reactionCount flags:# chosen_order:flags.0?int reaction:Reaction count:int = ReactionCount
messagePeerReaction flags:# big:flags.0?true unread:flags.1?true my:flags.2?true peer_id:Peer date:int reaction:Reaction = MessagePeerReaction
messageReactions flags:# min:flags.0?true can_see_list:flags.2?true results:Vector<ReactionCount> recent_reactions:flags.1?Vector<MessagePeerReaction> = MessageReactions
messageReplies flags:# comments:flags.0?true replies:int replies_pts:int recent_repliers:flags.1?Vector<Peer> channel_id:flags.0?long max_id:flags.2?int read_max_id:flags.3?int = MessageReplies
messageEmpty flags:# id:int peer_id:flags.0?Peer = Message
message flags:# out:flags.1?true mentioned:flags.4?true media_unread:flags.5?true silent:flags.13?true post:flags.14?true from_scheduled:flags.18?true legacy:flags.19?true edit_hide:flags.21?true pinned:flags.24?true noforwards:flags.26?true flags2:# offline:flags2.1?true id:int from_id:flags.8?Peer from_boosts_applied:flags.29?int peer_id:Peer saved_peer_id:flags.28?Peer fwd_from:flags.2?MessageFwdHeader via_bot_id:flags.11?long reply_to:flags.3?MessageReplyHeader date:int message:string media:flags.9?MessageMedia reply_markup:flags.6?ReplyMarkup entities:flags.7?Vector<MessageEntity> views:flags.10?int forwards:flags.10?int replies:flags.23?MessageReplies edit_date:flags.15?int post_author:flags.16?string grouped_id:flags.17?long reactions:flags.20?MessageReactions restriction_reason:flags.22?Vector<RestrictionReason> ttl_period:flags.25?int quick_reply_shortcut_id:flags.30?int effect:flags2.2?long = Message
messageService flags:# out:flags.1?true silent:flags.13?true id:int from_id:flags.8?Peer peer_id:Peer reply_to:flags.3?MessageReplyHeader date:int ttl_period:flags.25?int = Message
dialog flags:# pinned:flags.2?true unread_mark:flags.3?true peer:Peer top_message:int read_inbox_max_id:int read_outbox_max_id:int unread_count:int unread_mentions_count:int unread_reactions_count:int pts:flags.0?int folder_id:flags.4?int ttl_period:flags.5?int = Dialog
messages.messages messages:Vector<Message> chats:Vector<Chat> users:Vector<User> = messages.Messages
messages.messagesSlice flags:# inexact:flags.1?true count:int next_rate:flags.0?int offset_id_offset:flags.2?int messages:Vector<Message> chats:Vector<Chat> users:Vector<User> = messages.Messages
messages.dialogs dialogs:Vector<Dialog> messages:Vector<Message> chats:Vector<Chat> users:Vector<User> = messages.Dialogs
updateNewMessage message:Message pts:int pts_count:int = Update
updateDeleteMessages messages:Vector<int> pts:int pts_count:int = Update
updateUserStatus user_id:long status:UserStatus = Update
updateReadHistoryInbox flags:# folder_id:flags.0?int peer:Peer max_id:int still_unread_count:int pts:int pts_count:int = Update
updates updates:Vector<Update> users:Vector<User> chats:Vector<Chat> date:int seq:int = Updates
updateShort update:Update date:int = Updates
contacts.blocked blocked:Vector<long> chats:Vector<Chat> users:Vector<User> = contacts.Blocked
stats.graph flags:# json:string zoom_token:flags.0?string values:Vector<double> = StatsGraph
---functions---
messages.sendMessage flags:# no_webpage:flags.1?true silent:flags.5?true background:flags.6?true clear_draft:flags.7?true noforwards:flags.14?true invert_media:flags.16?true peer:InputPeer reply_to_msg_id:flags.0?int message:string random_id:long reply_markup:flags.2?ReplyMarkup entities:flags.3?Vector<MessageEntity> schedule_date:flags.10?int send_as:flags.13?InputPeer = Updates
messages.getHistory peer:InputPeer offset_id:int offset_date:int add_offset:int limit:int max_id:int min_id:int hash:long = messages.Messages
messages.readHistory peer:InputPeer max_id:int = messages.AffectedMessages
messages.deleteMessages flags:# revoke:flags.0?true id:Vector<int> = messages.AffectedMessages
messages.getDialogs flags:# exclude_pinned:flags.0?true folder_id:flags.1?int offset_date:int offset_id:int offset_peer:InputPeer limit:int hash:long = messages.Dialogs
messages.sendReaction flags:# big:flags.1?true add_to_recent:flags.2?true peer:InputPeer msg_id:int reaction:flags.0?Vector<Reaction> = Updates
users.getUsers id:Vector<InputUser> = Vector<User>
contacts.getBlocked flags:# my_stories_from:flags.0?true offset:int limit:int = contacts.Blocked
upload.saveFilePart file_id:long file_part:int bytes:bytes = Bool
account.updateProfile flags:# first_name:flags.0?string last_name:flags.1?string about:flags.2?string = User
help.getConfig = Config
"""

_PRIMITIVE_TYPES = {"#", "int", "long", "double", "string", "bytes", "true", "Bool"}


def _entry(line: str, is_method: bool) -> dict:
    head, result = line.split(" = ")
    parts = head.split()
    name = parts[0]
    # Ids as a JSON schema carries them: signed 32-bit numbers.
    raw = zlib.crc32(name.encode())
    entry = {"id": raw - (1 << 32) if raw >= 1 << 31 else raw}
    entry["method" if is_method else "predicate"] = name
    entry["params"] = [
        {"name": p.split(":", 1)[0], "type": p.split(":", 1)[1]} for p in parts[1:]
    ]
    entry["type"] = result
    return entry


def build_schema(tl_text: str = SCHEMA_TL) -> dict:
    constructors, methods = [], []
    target = constructors
    for line in tl_text.strip().splitlines():
        if line == "---functions---":
            target = methods
            continue
        target.append(_entry(line, target is methods))
    return {"constructors": constructors, "methods": methods}


def build_large_schema(min_entries: int = 1600) -> dict:
    """The messaging schema plus renamed copies of its entries, up to min_entries."""
    base = build_schema()
    constructors, methods = list(base["constructors"]), list(base["methods"])
    originals = constructors + methods
    copy = 0
    while len(constructors) + len(methods) < min_entries:
        copy += 1
        for e in originals:
            e2 = dict(e)
            key = "method" if "method" in e else "predicate"
            e2[key] = f"{e[key]}_v{copy}"
            e2["id"] = zlib.crc32(e2[key].encode()) - (1 << 31)
            (methods if key == "method" else constructors).append(e2)
    return {"constructors": constructors, "methods": methods}


# ---- sample messages ----------------------------------------------------------------

def _user(i: int) -> dict:
    return {
        "_": "user", "contact": True, "premium": i % 2 == 0, "close_friend": i % 3 == 0,
        "id": 100000 + i, "access_hash": 0x1234_5678_9ABC_DEF0 + i,
        "first_name": ["Алексей", "Zoë", "李雷", "Nadia"][i % 4], "last_name": "Ørsted",
        "username": f"user{i}", "phone": "+4479460000" + str(i),
        "photo": {"_": "userProfilePhoto", "has_video": False, "personal": False,
                  "photo_id": 5_000_000_000 + i, "stripped_thumb": bytes(range(40)), "dc_id": 2},
        "status": {"_": "userStatusOffline", "was_online": 1_700_000_000 + i},
        "lang_code": "en",
        "usernames": [{"_": "username", "editable": True, "active": True, "username": f"user{i}"}],
        "color": {"_": "peerColor", "color": 5, "background_emoji_id": 5_321_000_000_000 + i},
    }


def _message(i: int) -> dict:
    return {
        "_": "message", "out": i % 2 == 1, "silent": False, "pinned": i == 0,
        "id": 7000 + i,
        "from_id": {"_": "peerUser", "user_id": 100000 + i % 3},
        "peer_id": {"_": "peerChannel", "channel_id": 1_987_654_321},
        "fwd_from": {"_": "messageFwdHeader", "from_id": {"_": "peerUser", "user_id": 42},
                     "date": 1_699_999_000, "post_author": "Rédaction"} if i % 4 == 0 else None,
        "reply_to": {"_": "messageReplyHeader", "reply_to_msg_id": 6999 + i,
                     "quote": True, "quote_text": "« quoted » text",
                     "quote_entities": [{"_": "messageEntityItalic", "offset": 0, "length": 7}]},
        "date": 1_700_000_000 + i,
        "message": "Привет! Meeting moved to 15:00 — see the 📎 attachment. " * 2,
        "media": {
            "_": "messageMediaPhoto", "spoiler": False,
            "photo": {"_": "photo", "id": 6_000_000_000 + i, "access_hash": -1 & 0xFFFF_FFFF_FFFF,
                      "file_reference": b"\x02" + bytes(range(20)), "date": 1_700_000_000,
                      "sizes": [
                          {"_": "photoStrippedSize", "type": "i", "bytes": bytes(range(100, 160))},
                          {"_": "photoSize", "type": "m", "w": 320, "h": 240, "size": 15345},
                          {"_": "photoSizeProgressive", "type": "y", "w": 1280, "h": 960,
                           "sizes": [10234, 40211, 81234, 120345]},
                      ],
                      "dc_id": 4},
        },
        "entities": [
            {"_": "messageEntityBold", "offset": 0, "length": 7},
            {"_": "messageEntityTextUrl", "offset": 20, "length": 5, "url": "https://example.org/x"},
            {"_": "messageEntityCustomEmoji", "offset": 44, "length": 2, "document_id": 5_368_324_170_671_202_286},
        ],
        "views": 1520 + i, "forwards": 3,
        "reactions": {"_": "messageReactions", "results": [
            {"_": "reactionCount", "reaction": {"_": "reactionEmoji", "emoticon": "👍"}, "count": 12},
            {"_": "reactionCount", "chosen_order": 0,
             "reaction": {"_": "reactionCustomEmoji", "document_id": 5_000_000_001}, "count": 3},
        ]},
        "edit_date": 1_700_000_500 + i if i % 2 else None,
        "effect": 5_104_841_245_755_180_586 if i % 5 == 0 else None,
    }


def sample_messages() -> dict[str, dict]:
    return {
        "user": _user(1),
        "message": _message(0),
        "messages.messagesSlice": {
            "_": "messages.messagesSlice", "inexact": False, "count": 1234, "next_rate": 7,
            "messages": [_message(i) for i in range(5)],
            "chats": [{"_": "channel", "broadcast": True, "megagroup": False, "id": 1_987_654_321,
                       "access_hash": 99, "title": "Новости 📰", "username": "news",
                       "photo": {"_": "chatPhoto", "has_video": False, "photo_id": 8, "dc_id": 2,
                                 "stripped_thumb": bytes(30)},
                       "date": 1_600_000_000, "participants_count": 120345}],
            "users": [_user(i) for i in range(3)],
        },
        "contacts.blocked": {
            "_": "contacts.blocked", "blocked": [10**12 + i * 7919 for i in range(200)],
            "chats": [], "users": [_user(9)],
        },
        "messages.sendMessage": {
            "_": "messages.sendMessage", "silent": True, "clear_draft": True,
            "peer": {"_": "inputPeerUser", "user_id": 100001, "access_hash": 0x0123456789ABCDEF},
            "reply_to_msg_id": 6999, "message": "Ça marche, à demain 👋", "random_id": 0x7FFF_0000_1234_5678,
            "entities": [{"_": "messageEntityBold", "offset": 0, "length": 9}],
        },
        "upload.saveFilePart": {
            "_": "upload.saveFilePart", "file_id": 0x55AA55AA, "file_part": 3, "bytes": bytes(range(256)) * 4,
        },
    }


# ---- timing ---------------------------------------------------------------------------

def _best(fn, arg, number: int, rounds: int = 7) -> float:
    """Best seconds per call over `rounds` rounds of `number` calls."""
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(number):
            fn(arg)
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def _calls_for(fn, arg, budget: float = 0.02) -> int:
    t0 = time.perf_counter()
    n = 0
    while time.perf_counter() - t0 < budget:
        fn(arg)
        n += 1
    return max(n, 1)


def run() -> dict:
    """Measures everything and returns the figures (seconds per call)."""
    schema = build_schema()
    parser = TLParser(json.dumps(schema))
    results = {"messages": {}}
    for name, value in sample_messages().items():
        tl_bytes = parser.pack(value)
        mp_bytes = msgpack.packb(value)
        if parser.unpack(tl_bytes)["_"] != value["_"]:
            raise AssertionError(f"round trip of {name} failed")
        n = _calls_for(parser.pack, value)
        results["messages"][name] = {
            "tl_size": len(tl_bytes),
            "mp_size": len(mp_bytes),
            "tl_pack": _best(parser.pack, value, n),
            "mp_pack": _best(msgpack.packb, value, n),
            "tl_unpack": _best(parser.unpack, tl_bytes, n),
            "mp_unpack": _best(msgpack.unpackb, mp_bytes, n),
        }

    large = build_large_schema()
    text = json.dumps(large)
    entries = len(large["constructors"]) + len(large["methods"])

    def compile_text(t: str) -> None:
        TLSchemaCompiler().compile(t)

    n = _calls_for(json.loads, text, 0.05)
    results["compile"] = {
        "entries": entries,
        "text_bytes": len(text),
        "tl_compile": _best(compile_text, text, n),
        "json_loads": _best(json.loads, text, n),
    }
    return results


def main() -> int:
    r = run()
    schema = build_schema()
    print(f"Quarn.tl vs msgpack ({len(schema['constructors'])} constructors, "
          f"{len(schema['methods'])} methods; speed ratio = msgpack time / Quarn time)")
    head = (f"{'message':<24}{'TL B':>7}{'mp B':>7}  {'pack µs':>8}{'packb µs':>9}{'ratio':>7}"
            f"  {'unpack µs':>9}{'unpackb µs':>11}{'ratio':>7}")
    print(head)
    print("-" * len(head))
    tot = {"tl_pack": 0.0, "mp_pack": 0.0, "tl_unpack": 0.0, "mp_unpack": 0.0}
    for name, m in r["messages"].items():
        for k in tot:
            tot[k] += m[k]
        print(f"{name:<24}{m['tl_size']:>7}{m['mp_size']:>7}  "
              f"{m['tl_pack'] * 1e6:>8.2f}{m['mp_pack'] * 1e6:>9.2f}{m['mp_pack'] / m['tl_pack']:>7.2f}"
              f"  {m['tl_unpack'] * 1e6:>9.2f}{m['mp_unpack'] * 1e6:>11.2f}"
              f"{m['mp_unpack'] / m['tl_unpack']:>7.2f}")
    print("-" * len(head))
    print(f"{'all messages':<38}{tot['tl_pack'] * 1e6:>8.2f}{tot['mp_pack'] * 1e6:>9.2f}"
          f"{tot['mp_pack'] / tot['tl_pack']:>7.2f}  {tot['tl_unpack'] * 1e6:>9.2f}"
          f"{tot['mp_unpack'] * 1e6:>11.2f}{tot['mp_unpack'] / tot['tl_unpack']:>7.2f}")
    print("targets: pack ratio >= 1.0, unpack ratio >= 1.5")
    c = r["compile"]
    print()
    print(f"compile of {c['entries']} entries ({c['text_bytes']} bytes of JSON): "
          f"{c['tl_compile'] * 1e3:.2f} ms; json.loads alone {c['json_loads'] * 1e3:.2f} ms; "
          f"compile / loads = {c['tl_compile'] / c['json_loads']:.2f} (target <= 2.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
