#include "common/errormes.h"

#include <cstdio>

#include "common/status.h"

// Each text twice: as UTF-8, for a POSIX terminal whose locale says UTF-8,
// and as Shift-JIS (code page 932) bytes, for a Japanese Windows console
// and every other locale. Both are written out unconverted. The Shift-JIS
// portion is spelled in escapes and the ASCII tail kept in a literal of
// its own, so that no escape runs into a following hex digit.
struct message {
    int32_t code;
    const char* utf8;
    const char* sjis;
};

// Texts without a label, for codes from -199 to -2.
static const message plain_texts[] = {
    {ERR_PATH_LONG,
     u8"パスが長すぎます。" "\n",
     "\x83\x70\x83\x58\x82\xaa\x92\xb7\x82\xb7\x82\xac\x82\xdc\x82\xb7"
     "\x81\x42" "\n"},
    {ERR_NAME_LONG,
     u8"ファイル名が長すぎます。" "\n",
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc\x82\xaa\x92\xb7\x82\xb7"
     "\x82\xac\x82\xdc\x82\xb7\x81\x42" "\n"},
    {ERR_EXT_LONG,
     u8"拡張子が長すぎます。" "\n",
     "\x8a\x67\x92\xa3\x8e\x71\x82\xaa\x92\xb7\x82\xb7\x82\xac\x82\xdc"
     "\x82\xb7\x81\x42" "\n"},
    {ERR_NO_FILE,
     u8"ファイルが存在しません。" "\n",
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x91\xb6\x8d\xdd\x82\xb5"
     "\x82\xdc\x82\xb9\x82\xf1\x81\x42" "\n"},
};

// Texts with a label, for codes of -200 and below.
static const message label_texts[] = {
    {ERR_NOT_FOUND,
     u8"ファイルが見つかりません。" "> %s\n",
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x8c\xa9\x82\xc2\x82\xa9"
     "\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42" "> %s\n"},
    {ERR_BAD_FILE,
     u8"このファイルは非対応です。" "> %s\n",
     "\x82\xb1\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcd\x94\xf1"
     "\x91\xce\x89\x9e\x82\xc5\x82\xb7\x81\x42" "> %s\n"},
    {ERR_BAD_ARG,
     u8"不正な引数が入力されました。" "in %s\n",
     "\x95\x73\x90\xb3\x82\xc8\x88\xf8\x90\x94\x82\xaa\x93\xfc\x97\xcd"
     "\x82\xb3\x82\xea\x82\xdc\x82\xb5\x82\xbd\x81\x42" "in %s\n"},
    {ERR_NO_MEM,
     u8"メモリが確保できません。" "in %s\n",
     "\x83\x81\x83\x82\x83\x8a\x82\xaa\x8a\x6d\x95\xdb\x82\xc5\x82\xab"
     "\x82\xdc\x82\xb9\x82\xf1\x81\x42" "in %s\n"},
    {ERR_BAD_REF,
     u8"参照位置が正しくありません。" "in %s\n",
     "\x8e\x51\x8f\xc6\x88\xca\x92\x75\x82\xaa\x90\xb3\x82\xb5\x82\xad"
     "\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42" "in %s\n"},
    {ERR_OVERRUN,
     u8"データ領域を超えました。" "in %s\n",
     "\x83\x66\x81\x5b\x83\x5e\x97\xcc\x88\xe6\x82\xf0\x92\xb4\x82\xa6"
     "\x82\xdc\x82\xb5\x82\xbd\x81\x42" "in %s\n"},
    {ERR_READ,
     u8"ファイルの読み込みに失敗しました。" "in %s\n",
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x93\xc7\x82\xdd\x8d\x9e"
     "\x82\xdd\x82\xc9\x8e\xb8\x94\x73\x82\xb5\x82\xdc\x82\xb5\x82\xbd"
     "\x81\x42" "in %s\n"},
    {ERR_WRITE,
     u8"ファイルの書き込みに失敗しました。" "in %s\n",
     "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcc\x8f\x91\x82\xab\x8d\x9e"
     "\x82\xdd\x82\xc9\x8e\xb8\x94\x73\x82\xb5\x82\xdc\x82\xb5\x82\xbd"
     "\x81\x42" "in %s\n"},
};

static bool use_utf8;

void errormes_utf8(bool on)
{
    use_utf8 = on;
}

template <size_t N>
static const char* find_text(const message (&table)[N], int32_t code)
{
    for (const message& m : table)
        if (m.code == code)
            return use_utf8 ? m.utf8 : m.sjis;
    return nullptr;
}

int32_t errormes(int32_t code, const char* label)
{
    if (code >= ST_REPORTED)
        return code;

    printf("Error!  ");

    if (code > -200) {
        // Unlisted codes in this range print the prefix alone, no line end.
        const char* text = find_text(plain_texts, code);
        if (text)
            printf("%s", text);
        return ST_REPORTED;
    }

    // A code that needs a label but got none is itself a bad argument; the
    // nested call prints the prefix a second time.
    if (!label)
        return errormes(ERR_BAD_ARG, "errormes");

    const char* text = find_text(label_texts, code);
    printf(text ? text : "in %s\n", label);
    return ST_REPORTED;
}
