/*
 * Walks the node tree and the white and yellow page lists as nested levels and writes them as a
 * reply, and applies the name=value pairs that clients send. ApiRenderPage frames the page and
 * calls ApiRender, where renderLevel recurses: levelItem finds the next item and the piece
 * functions write it. When a piece finds no room, the way back out of the recursion records one
 * position per level, and the next call descends by the same positions. applyPairs works on the
 * request's curNode, which a ctx pair changes for the pairs after it. ApiServerInstall hooks these
 * entry points into the HTTP server.
 */
#include "httpsupport/render.h"

#include "httpsupport/attrs.h"
#include "httpsupport/format.h"
#include "httpsupport/httpauth.h"
#include "httpsupport/httpreq.h"
#include "qapi/qhash.h"

#include <cstdio>
#include <cstring>

namespace {

// ---------------------------------------------------------------- levels

// What one level of the render walks.
enum LevelKind {
    K_FOLDER,      // child nodes (api, services, a device entry's folder)
    K_FUNCTION,    // an own function: its attributes
    K_WP_LIST,     // whitePages: every white page
    K_WP_ENTRY,    // one white page: its attributes
    K_YP_FOLDER,   // yellowPages: the categories but the first
    K_YP_CATEGORY, // one category: its yellow pages
    K_YP_ENTRY,    // one yellow page: its attributes
    K_DEV_FOLDER,  // byName, bySerial: the white pages but the hub's own
    K_DEV_ENTRY,   // one device under byName or bySerial: nothing below
    K_EMPTY,       // an entry class addressed on its own: no entry to show
};

// Built anew in every turn. Only positions survive in the resume word, so the same position may
// lead to another page next time, or to none.
struct Level {
    LevelKind kind;
    ApiNode *node;   // the node, or for entries the list node they belong to
    qBlockRef block; // the page or category of an entry
    qBlockRef owner; // the category of a yellow page
    int index;       // place in its list
};

// An attribute passes through PH_ITEM (name), PH_CONTENT (value) and PH_AFTER (end) before the
// position moves on. renderLevel uses the values 1 to 6; 0 and 7 belong to ApiRenderPage.
enum Phase {
    PH_HEAD = 0,
    PH_OPEN = 1,
    // The piece at the position that sits between two others: for an
    // attribute level the value of attribute pos (after its name, before
    // its end); for a folder in the text form the "=> name" lines from item
    // pos on (after the opening, before the blank line). The resume word
    // has three bits for the phase and all eight values are taken, so the
    // two share one.
    PH_CONTENT = 2,
    PH_BLANK = 3,
    PH_ITEM = 4,
    PH_AFTER = 5,
    PH_CLOSE = 6,
    PH_PAGE_END = 7,
};

// Folder positions run from 0 to 1022, so a folder's position code takes at most 12 bits; child
// nodes past that are not shown.
constexpr int FOLDER_ITEMS_MAX = 1023;

// K_EMPTY counts as an attribute level although levelItem gives it no items, so it opens and
// closes with nothing between.
bool attrKind(LevelKind k) { return k == K_FUNCTION || k == K_WP_ENTRY || k == K_YP_ENTRY || k == K_EMPTY; }
bool listKind(LevelKind k) { return k == K_WP_LIST || k == K_YP_CATEGORY; }
// In the text form these levels announce their items' names before the items themselves.
bool namesKind(LevelKind k) { return k == K_FOLDER || k == K_YP_FOLDER || k == K_DEV_FOLDER || k == K_DEV_ENTRY; }

Level nodeLevel(ApiNode *n, int index)
{
    Level l = {K_FOLDER, n, 0, 0, index};
    // The special nodes are told by address before the flags are looked at; a K_FOLDER walk would
    // follow their child links and not the page lists.
    if (n == &apiYellowPagesNode)
        l.kind = K_YP_FOLDER;
    else if (n == &apiByNameNode || n == &apiBySerialNode)
        l.kind = K_DEV_FOLDER;
    else if (n == &apiWhitePagesNode)
        l.kind = K_WP_LIST;
    else if (n->flags & API_FOLDER)
        l.kind = K_FOLDER;
    else if (ApiIsFunction(n))
        l.kind = K_FUNCTION;
    else
        l.kind = K_EMPTY;
    return l;
}

bool isYellowPage(const qBlock *b) { return b && (b->type == Q_BLOCK_FUNCTION || b->type == Q_BLOCK_SENSOR); }

// Item pos of a level: a child level, or for attribute levels the id.
bool levelItem(const Level &L, int pos, Level *child, uint16_t *id)
{
    // Fills child for levels made of levels and id for attribute levels, and leaves the other
    // alone; false ends the level. Each call counts from the start of the list, because the
    // position is all that is kept between turns.
    switch (L.kind) {
    case K_FOLDER: {
        if (pos >= FOLDER_ITEMS_MAX)
            return false;
        ApiNode *n = L.node->child;
        for (int i = 0; n && i < pos; i++)
            n = n->next;
        if (!n)
            return false;
        *child = nodeLevel(n, pos);
        return true;
    }
    case K_FUNCTION:
    case K_WP_ENTRY:
    case K_YP_ENTRY: {
        // Entries take their attribute ids from the dictionary class and not from the page, so an
        // entry whose page is gone still has its full list.
        uint16_t cp = L.kind == K_FUNCTION   ? ApiNodeClassPos(L.node)
                      : L.kind == K_WP_ENTRY ? AttrDictClassPos[ATTR_CLASS_WHITE_PAGE]
                                             : AttrDictClassPos[ATTR_CLASS_YELLOW_PAGE];
        // With index 0xFFFF, DictClassAttr gives the number of attributes, not an id.
        if (cp == DICT_NONE || pos >= DictClassAttr(cp, 0xFFFF))
            return false;
        *id = DictClassAttr(cp, uint16_t(pos));
        return true;
    }
    case K_WP_LIST:
    case K_DEV_FOLDER: {
        // For a device folder, position 0 is the second white page; for whitePages it is the
        // first.
        int skip = L.kind == K_DEV_FOLDER ? 1 : 0;
        qBlockRef b = qHashBlockAdvance(qWhitePagesFirst(), pos + skip);
        if (!b)
            return false;
        *child = {L.kind == K_WP_LIST ? K_WP_ENTRY : K_DEV_ENTRY, L.node, b, 0, pos};
        return true;
    }
    case K_YP_FOLDER: {
        qBlockRef b = qHashBlockAdvance(qYellowCategoriesFirst(), pos + 1);
        if (!b)
            return false;
        *child = {K_YP_CATEGORY, L.node, b, 0, pos};
        return true;
    }
    case K_YP_CATEGORY: {
        const qBlock *cat = qHashBlock(L.block);
        // A block that is no longer a category ends the list here, and the level still gets its
        // closing piece.
        if (!cat || cat->type != Q_BLOCK_CATEGORY)
            return false;
        qBlockRef b = qHashBlockAdvance(cat->cat.first, pos);
        if (!b)
            return false;
        *child = {K_YP_ENTRY, &apiYpEntryNode, b, L.block, pos};
        return true;
    }
    default:
        return false;
    }
}

// An entry whose page went away while a reply was inside it: it is
// finished with what a missing record reads (GONE_VALUE), so the reply
// stays well formed. No block has this number.
constexpr qBlockRef GONE_ENTRY = 0xFFFF;

// Every attribute of a page that is not there (any more) reads this.
constexpr uint32_t GONE_VALUE = 255;
// GONE_VALUE for the advertised value, which is formatted from text and not from a number.
const char GONE_VALUE_TEXT[] = "255";

// Takes the place of levelItem when an item in progress can no longer be found. A ghost entry
// writes its remaining attributes; a ghost category finishes the entry it was in, if there was
// one, and closes. Folder nodes get no ghost.
bool ghostItem(const Level &L, int pos, Level *child)
{
    switch (L.kind) {
    case K_WP_LIST:
        *child = {K_WP_ENTRY, L.node, GONE_ENTRY, 0, pos};
        return true;
    case K_DEV_FOLDER:
        *child = {K_DEV_ENTRY, L.node, GONE_ENTRY, 0, pos};
        return true;
    case K_YP_FOLDER:
        *child = {K_YP_CATEGORY, L.node, GONE_ENTRY, 0, pos};
        return true;
    case K_YP_CATEGORY:
        *child = {K_YP_ENTRY, &apiYpEntryNode, GONE_ENTRY, L.block, pos};
        return true;
    default:
        return false;
    }
}

void categoryName(qBlockRef category, char *buf, size_t size)
{
    const qBlock *cat = qHashBlock(category);
    if (cat && cat->type == Q_BLOCK_CATEGORY)
        qHashCopyTextZ(qHashRef(cat->cat.functionClass), buf, size < Q_HASH_TEXT_MAX + 1 ? size : Q_HASH_TEXT_MAX + 1);
    else
        buf[0] = 0;
}

// Names are worked out again whenever they are needed, as no turn keeps them. For index 2 an entry
// is "entry #2" in HTML and "whitePages[2]", or the category's name with [2], in text. In the JSON
// forms it stays empty, since list items carry no name there.
void levelName(const Level &L, ApiOutForm out, char *buf, size_t size)
{
    buf[0] = 0;
    switch (L.kind) {
    case K_YP_CATEGORY:
        categoryName(L.block, buf, size);
        return;
    case K_DEV_ENTRY: {
        qHashRef ref = -1;
        {
            // The lock covers only picking the text's reference from the page; the text is copied
            // after its release. If the page is gone, ref stays -1 and the name empty.
            qLockGuard w(qWhitePagesLock);
            const qBlock *b = qHashBlock(L.block);
            if (b && b->type == Q_BLOCK_WHITE_PAGE)
                ref = qHashRef(L.node == &apiByNameNode ? b->wp.logicalName : b->wp.serial);
        }
        if (ref != -1)
            qHashCopyTextZ(ref, buf, Q_HASH_TEXT_MAX + 1);
        return;
    }
    case K_WP_ENTRY:
    case K_YP_ENTRY:
        if (out == API_OUT_HTML) {
            snprintf(buf, size, "entry #%d", L.index);
        } else if (out == API_OUT_TEXT) {
            char list[Q_HASH_TEXT_MAX + 1] = "whitePages";
            if (L.kind == K_YP_ENTRY)
                categoryName(L.owner, list, sizeof list);
            snprintf(buf, size, "%s[%d]", list, L.index);
        } else if (out == API_OUT_XML) {
            qStrCopy(buf, size, L.kind == K_WP_ENTRY ? "whitePage" : "ypEntry");
        }
        return;
    default:
        qStrCopy(buf, size, L.node->name);
        return;
    }
}

// ---------------------------------------------------------------- pieces

inline bool ok(uint16_t rc) { return !(rc & REQ_NO_ROOM_BIT); }

// Ends inside the quoted address, so what follows has to supply the closing quote, as openPiece
// and afterAttr do.
const char JS_LINK[] = "<a href='javascript:";
// The fixed head above names no encoding, and a browser (or a checker)
// would guess one. Right behind it, in the same piece and well inside the
// first kilobyte where a browser looks, the page says what the web
// interface's other pages say.
const char API_HTML_CHARSET[] = "<meta charset=utf-8>";

// false means that the piece did not fit, and renderLevel repeats it as a whole in a later turn.
// The compact form makes arrays of everything but yellowPages, which stays an object to keep the
// category names.
bool openPiece(HttpReq *req, ApiOutForm out, const Level &L, const char *nm)
{
    switch (out) {
    case API_OUT_JSON:
    case API_OUT_JSON_BARE:
        return ok(ReqPutStr(req, listKind(L.kind) ? "[" : "{"));
    case API_OUT_JSON_ARRAYS:
        return ok(ReqPutStr(req, L.kind == K_YP_FOLDER ? "{" : "["));
    case API_OUT_HTML:
        return ok(ReqPrintf(req, "<dl name=%q class=%s><h4>%q %sreload()'>refresh</a></h4>\n", nm,
                            attrKind(L.kind) ? "interface" : "folder", nm, JS_LINK));
    case API_OUT_XML:
        return ok(ReqPrintf(req, "<%s>\n", nm));
    default: // API_OUT_TEXT
        return listKind(L.kind) || ok(ReqPrintf(req, "*** %s\r\n", nm));
    }
}

// Has to choose by the same conditions as openPiece, or brackets and tags would not match.
bool closePiece(HttpReq *req, ApiOutForm out, const Level &L, const char *nm)
{
    switch (out) {
    case API_OUT_JSON:
    case API_OUT_JSON_BARE:
        return ok(ReqPutStr(req, listKind(L.kind) ? "]" : "}"));
    case API_OUT_JSON_ARRAYS:
        return ok(ReqPutStr(req, L.kind == K_YP_FOLDER ? "}" : "]"));
    case API_OUT_HTML:
        return ok(ReqPutStr(req, "</dl>\r\n"));
    case API_OUT_XML:
        return ok(ReqPrintf(req, "</%s>\n", nm));
    default: // API_OUT_TEXT
        return listKind(L.kind) || ok(ReqPutStr(req, "\r\n"));
    }
}

// Child 0 gets a line break, later ones a comma and a line break, then the name where the parent
// is written as an object. HTML, XML and text write nothing here.
bool beforeChild(HttpReq *req, ApiOutForm out, const Level &parent, int pos, const char *nm)
{
    const char *sep = pos == 0 ? "\n" : ",\n";
    bool named = !listKind(parent.kind);
    switch (out) {
    case API_OUT_JSON:
        return ok(named ? ReqPrintf(req, "%s\"%s\":", sep, nm) : ReqPutStr(req, sep));
    case API_OUT_JSON_BARE:
        return ok(named ? ReqPrintf(req, "%s%s:", sep, nm) : ReqPutStr(req, sep));
    case API_OUT_JSON_ARRAYS:
        return ok(parent.kind == K_YP_FOLDER ? ReqPrintf(req, "%s\"%s\":", sep, nm) : ReqPutStr(req, sep));
    default:
        return true;
    }
}

bool beforeAttr(HttpReq *req, ApiOutForm out, int pos, const char *nm)
{
    switch (out) {
    case API_OUT_JSON:
        return ok(ReqPrintf(req, "%s\"%s\":", pos ? "," : "", nm));
    case API_OUT_JSON_BARE:
        return ok(ReqPrintf(req, "%s%s:", pos ? "," : "", nm));
    case API_OUT_JSON_ARRAYS:
        // The first value of a compact array has nothing before it, which counts as written.
        return pos == 0 || ok(ReqPutStr(req, ","));
    case API_OUT_HTML:
        return ok(ReqPrintf(req, "<div name=%s><dt>%s:</dt><dd>", nm, nm));
    case API_OUT_XML:
        return ok(ReqPrintf(req, "<%s>", nm));
    default: // API_OUT_TEXT
        return ok(ReqPrintf(req, "%s: ", nm));
    }
}

bool afterAttr(HttpReq *req, ApiOutForm out, uint16_t id, const char *nm)
{
    switch (out) {
    case API_OUT_HTML: {
        // The type word carries the writable flag beside the type code: the flag decides on the
        // edit link, and the code without it is the number passed to edit().
        uint16_t t = DictAttrName(id, nullptr);
        if (t & DICT_WRITABLE)
            return ok(
                ReqPrintf(req, "</dd>%s' onclick='edit(this,%d)'>edit</a></div>\n", JS_LINK, int(t & ~DICT_WRITABLE)));
        return ok(ReqPutStr(req, "</dd></div>\r\n"));
    }
    case API_OUT_XML:
        return ok(ReqPrintf(req, "</%s>\n", nm));
    case API_OUT_TEXT:
        return ok(ReqPutStr(req, "\r\n"));
    default:
        return true;
    }
}

// ---------------------------------------------------------------- resume word

struct Saved {
    // The phase of the innermost level; the enclosing levels leave it as it is.
    int phase;
    int depth;
    // The position codes joined together, the outermost level's in the lowest bits.
    uint64_t codes;
    // How many bits of codes are in use, for the size check in pack.
    int bits;
};

int codeLength(int pos) { return pos < 8 ? 4 : pos < 32 ? 8 : pos < 1024 ? 12 : 20; }

// The marker below the position tells the length: 5 becomes 11 (4 bits), 20 becomes 164 (8 bits),
// 100 becomes 402 (12 bits) and 2000 becomes 32008 (20 bits). The limits have to match codeLength,
// or the codes after this one would be read from the wrong bit.
uint64_t codeOf(int pos)
{
    uint64_t p = uint64_t(pos);
    if (pos < 8)
        return p << 1 | 1;
    if (pos < 32)
        return p << 3 | 4;
    if (pos < 1024)
        return p << 2 | 2;
    return (p & 0xFFFF) << 4 | 8;
}

// Position 33 has the code 134, binary 10000110, with bits 1 and 2 both set. Testing bit 1 first
// gives 33 and 12 bits; testing bit 2 first would give 16 and 8 bits.
int decode(uint64_t codes, int *len)
{
    if (codes & 1) {
        *len = 4;
        return int((codes >> 1) & 7);
    }
    // Bit 2 of a 10-bit code is its position's lowest bit: bit 1 is
    // looked at first.
    if (codes & 2) {
        *len = 12;
        return int((codes >> 2) & 1023);
    }
    if (codes & 4) {
        *len = 8;
        return int((codes >> 3) & 31);
    }
    *len = 20;
    return int((codes >> 4) & 0xFFFF);
}

// Starts the saved state at the level that ran out of room. Phases without a position pass 0,
// which still takes a 4-bit code.
int stopAt(Saved *s, int phase, int pos)
{
    s->phase = phase;
    s->depth = 1;
    s->codes = codeOf(pos);
    s->bits = codeLength(pos);
    return API_RENDER_STOPPED;
}

// An enclosing level adds its position below the inner ones.
int pushPosition(Saved *s, int pos)
{
    // With the inner level at 3 (code 7) and this one at 9 (code 76, 8 bits), codes becomes 7 << 8
    // | 76 = 1868, at depth 2. The next turn reads 9 first and hands the remaining 7 to the inner
    // level.
    int len = codeLength(pos);
    s->codes = codeOf(pos) | s->codes << len;
    s->bits += len;
    s->depth++;
    return API_RENDER_STOPPED;
}

uint64_t pack(const Saved &s)
{
    // Phase and depth take 6 bits, which leaves 58 for the codes: four levels with 12-bit codes
    // need 48 and fit, five need 60 and do not.
    if (s.bits + 6 > 64 || s.depth > 7) {
        printf("ASSERT FAILED:%s:%d\n", __FILE__, __LINE__);
        fflush(stdout);
    }
    // After a stop the depth is at least 1, so the word cannot be mistaken for the plain 0 or 7
    // that ApiRenderPage tests for.
    return uint64_t(s.phase) | uint64_t(s.depth) << 3 | s.codes << 6;
}

// ---------------------------------------------------------------- the walk

uint16_t entryOf(const Level &L) { return L.kind == K_WP_ENTRY || L.kind == K_YP_ENTRY ? L.block : 0; }

// Renders level L. depth 0: from phase with nothing written; depth 1: this
// level stopped at phase and the position in codes; more: the item at the
// position is in progress, and its own state follows in codes.
int renderLevel(HttpReq *req, ApiOutForm out, const Level &L, int phase, int depth, uint64_t codes, Saved *s)
{
    int pos = 0, ph = phase;
    char nm[64], childName[64];
    bool attrs = attrKind(L.kind);
    // This level's code is taken off the low end; what remains belongs to the levels inside it.
    if (depth >= 1) {
        int len;
        pos = decode(codes, &len);
        codes >>= len;
    }
    if (depth > 1) {
        Level child;
        uint16_t id;
        // Whatever page now sits at pos is continued; the ghost is used only when there is none.
        // The phase goes down unchanged because it belongs to the innermost level.
        if (!attrs && (levelItem(L, pos, &child, &id) || ghostItem(L, pos, &child))) {
            if (renderLevel(req, out, child, phase, depth - 1, codes, s) == API_RENDER_STOPPED)
                return pushPosition(s, pos);
            pos++;
        }
        ph = PH_ITEM;
    }
    for (;;) {
        Level child;
        uint16_t id = 0;
        switch (ph) {
        case PH_OPEN:
            levelName(L, out, nm, sizeof nm);
            if (!openPiece(req, out, L, nm))
                return stopAt(s, PH_OPEN, 0);
            pos = 0;
            ph = out == API_OUT_TEXT && namesKind(L.kind) ? PH_CONTENT : PH_ITEM;
            break;
        case PH_CONTENT:
            if (attrs) {
                if (!levelItem(L, pos, &child, &id)) {
                    ph = PH_CLOSE;
                    break;
                }
                uint16_t type = uint16_t(DictAttrName(id, nullptr) & ~DICT_WRITABLE);
                // A result of 0 for an attribute that cannot be read is not "no room", so the walk
                // goes on with an empty value.
                if (!ok(ApiGetListAttr(req, L.node, entryOf(L), id, type, out)))
                    return stopAt(s, PH_CONTENT, pos);
                ph = PH_AFTER;
                break;
            }
            // Each line is a piece of its own and pos counts them, so a stop resumes at the first
            // line not yet written.
            while (levelItem(L, pos, &child, &id)) {
                levelName(child, out, childName, sizeof childName);
                if (!ok(ReqPrintf(req, "=> %s\r\n", static_cast<const char *>(childName))))
                    return stopAt(s, PH_CONTENT, pos);
                pos++;
            }
            ph = PH_BLANK;
            break;
        case PH_BLANK:
            if (ReqPutCrlf(req) < 0)
                return stopAt(s, PH_BLANK, 0);
            // The name lines used up pos; the items themselves start from 0 again.
            pos = 0;
            ph = PH_ITEM;
            break;
        case PH_ITEM:
            if (!levelItem(L, pos, &child, &id)) {
                ph = PH_CLOSE;
                break;
            }
            if (attrs) {
                if (!beforeAttr(req, out, pos, DictAttrNameText(id)))
                    return stopAt(s, PH_ITEM, pos);
                ph = PH_CONTENT;
                break;
            }
            levelName(child, out, childName, sizeof childName);
            if (!beforeChild(req, out, L, pos, childName))
                return stopAt(s, PH_ITEM, pos);
            // The separator and name are out by now. If the child stops, even at its opening, the
            // pushed position makes the next turn enter the child directly and not write them a
            // second time through PH_ITEM.
            if (renderLevel(req, out, child, PH_OPEN, 0, 0, s) == API_RENDER_STOPPED)
                return pushPosition(s, pos);
            pos++;
            break;
        case PH_AFTER:
            // Looked up again because a turn can resume in this phase, with id not set yet.
            if (!levelItem(L, pos, &child, &id)) {
                ph = PH_CLOSE;
                break;
            }
            if (!afterAttr(req, out, id, DictAttrNameText(id)))
                return stopAt(s, PH_AFTER, pos);
            pos++;
            ph = PH_ITEM;
            break;
        default: // PH_CLOSE
            // The name is needed again here, since a resumed turn may never have passed PH_OPEN.
            levelName(L, out, nm, sizeof nm);
            if (!closePiece(req, out, L, nm))
                return stopAt(s, PH_CLOSE, 0);
            return 0;
        }
    }
}

// ---------------------------------------------------------------- assignments

void applyPair(HttpReq *req, const char *name, const char *value)
{
    if (strcmp(name, "fw") == 0) {
        // The compact arrays leave out attribute names, so only a client that names exactly the
        // hub's release gets them; another value leaves the content type as it was.
        if (strcmp(value, hubFirmwareRelease) == 0)
            req->contentType = HTTP_CT_JSON_ARRAY;
        return;
    }
    if (strcmp(name, "ctx") == 0) {
        // Order counts: ctx=x&a=1&ctx=y&b=2 sets a on x and b on y, both looked up in the
        // request's folder. When the request's node is not a folder, ctx has no effect.
        if (req->node && (req->node->flags & API_FOLDER))
            req->curNode = ApiResolveInFolder(req->node, value);
        return;
    }
    ApiNode *cur = req->curNode;
    // A folder takes no assignments itself, so a pair is dropped while curNode is null or a
    // folder.
    if (!cur || (cur->flags & API_FOLDER))
        return;
    // Once there is an admin digest, assignments without admin rights are dropped without any
    // error in the reply. fw and ctx come before this check because they only change the request.
    if (HttpAuthAdminHa1() && !ReqHasAdminRights(req))
        return;
    AttrSetFromText(cur, name, value);
}

void applyPairs(HttpReq *req, const char *text)
{
    // For a list node the whole text is passed over, fw and ctx included.
    if (req->node && (req->node->flags & API_LIST))
        return;
    size_t at = 0;
    for (ReqQueryItem q; ReqQueryNext(text, HTTP_TEXT_SIZE, &at, &q);)
        applyPair(req, q.name, q.value);
}

constexpr int FORM_NAME_MAX = 194;

} // namespace

// ---------------------------------------------------------------- interface

int ApiApplyQuery(HttpReq *req, char *text)
{
    if (req->formPhase == FORM_QUERY) {
        applyPairs(req, text);
        return REQ_STEP_DONE;
    }
    if (req->formPhase == FORM_NAME) {
        if (ReqReadFormField(req, '=', text, FORM_NAME_MAX + 1) != 0)
            return REQ_STEP_MOVED;
        // A later call then goes on with the value. The name stays in text meanwhile, so the
        // caller has to pass the same buffer with its contents kept.
        req->formPhase = FORM_VALUE;
    }
    size_t nameLength = strnlen(text, FORM_NAME_MAX + 1);
    char *value = text + nameLength + 1;
    // The 3 is for the zero after the name and the two after the value. A 10-character name puts
    // the value at 11; at the full HTTP_TEXT_SIZE - 13 characters its last zero lands on index
    // HTTP_TEXT_SIZE - 1.
    int room = HTTP_TEXT_SIZE - int(nameLength) - 3;
    if (ReqReadFormField(req, '&', value, room) != 0)
        return REQ_STEP_MOVED;
    req->formPhase = FORM_NAME;
    // One pair: the name, the value and the empty text that ends the list.
    size_t valueLength = strnlen(value, size_t(room));
    value[valueLength] = 0;
    value[valueLength + 1] = 0;
    applyPairs(req, text);
    return REQ_STEP_DONE;
}

uint16_t ApiGetListAttr(HttpReq *req, ApiNode *node, uint16_t entry, uint16_t id, uint16_t type, int outType)
{
    AttrValue v;
    memset(&v, 0, sizeof v);
    if (entry == 0) {
        // Ids count from 1, while AttrGet counts from 0.
        if (id < 1 || id > ATTR_FREE_SPACE || AttrGet(node, uint16_t(id - 1), &v) != 0)
            return 0;
        return AttrFormat(req, type, &v, outType);
    }
    if (node == &apiWhitePagesNode) {
        {
            // The values are copied under the lock and formatted after its release, so nothing is
            // written to the channel while it is held. The type is checked again inside, because
            // the page may have gone since levelItem found it.
            qLockGuard w(qWhitePagesLock);
            const qBlock *b = qHashBlock(entry);
            bool valid = b && b->type == Q_BLOCK_WHITE_PAGE;
            switch (id) {
            case ATTR_WP_SERIAL_NUMBER:
                v.a.u = valid ? b->wp.serial : GONE_VALUE;
                break;
            case ATTR_ENTRY_LOGICAL_NAME:
                v.a.u = valid ? b->wp.logicalName : GONE_VALUE;
                break;
            case ATTR_WP_PRODUCT_NAME:
                v.a.u = valid ? b->wp.productName : GONE_VALUE;
                break;
            case ATTR_WP_PRODUCT_ID:
                v.a.u = valid ? b->wp.productId : GONE_VALUE;
                break;
            case ATTR_WP_NETWORK_URL:
                // The URL needs two values: the location in a.u and the serial in word.
                v.a.u = valid ? b->wp.location : GONE_VALUE;
                v.word = valid ? b->wp.serial : GONE_VALUE;
                if (!valid)
                    type = ATYPE_INT; // no location to make a URL of: the number
                break;
            case ATTR_WP_BEACON:
                v.a.u = valid ? (b->wp.flags & Q_WP_BEACON) : GONE_VALUE;
                break;
            case ATTR_ENTRY_INDEX:
                v.a.u = valid ? b->info : GONE_VALUE;
                break;
            default:
                return 0;
            }
        }
        return AttrFormat(req, type, &v, outType);
    }
    if (node == &apiYpEntryNode) {
        {
            qLockGuard y(qYellowPagesLock);
            const qBlock *b = qHashBlock(entry);
            bool valid = isYellowPage(b);
            switch (id) {
            case ATTR_YP_BASE_TYPE:
                v.a.u = valid ? (b->type == Q_BLOCK_SENSOR ? 1 : 0) : GONE_VALUE;
                break;
            case ATTR_YP_HARDWARE_ID:
                v.a.u = valid ? b->yp.serial : GONE_VALUE;
                v.word = valid ? b->yp.functionId : GONE_VALUE;
                break;
            case ATTR_ENTRY_LOGICAL_NAME:
                v.a.u = valid ? b->yp.logicalName : GONE_VALUE;
                break;
            case ATTR_YP_ADVERTISED_VALUE:
                if (valid) {
                    // Copied into v so that a.ptr stays good after the lock is released, whatever
                    // happens to the page.
                    memcpy(v.scratch, b->yp.value, ADV_VALUE_SIZE);
                    v.a.ptr = v.scratch;
                    // info holds two things: 0x23 gives 0x20 here, which goes with the value to
                    // the formatter, and 3 as the index below.
                    v.word = b->info & 0xF0;
                } else {
                    v.a.text = GONE_VALUE_TEXT;
                    v.word = ADV_PLAIN_TEXT;
                }
                break;
            case ATTR_ENTRY_INDEX:
                v.a.u = valid ? (b->info & 0x0F) : GONE_VALUE;
                break;
            default:
                return 0;
            }
        }
        return AttrFormat(req, type, &v, outType);
    }
    return 0;
}

int ApiRender(HttpReq *req, int outType, ApiNode *node, uint16_t entry, int phase, uint64_t nested, uint64_t *resume,
              char *name)
{
    (void)entry;
    (void)name;
    Saved s = {};
    // The low three bits of nested are the depth, the rest the position codes. A nested word of 0
    // means depth 0: the level starts fresh at phase.
    int rc = renderLevel(req, ApiOutForm(outType), nodeLevel(node, 0), phase, int(nested & 7), nested >> 3, &s);
    if (rc == API_RENDER_STOPPED)
        *resume = pack(s);
    return rc;
}

int ApiRenderPage(HttpReq *req, char *name)
{
    ApiNode *node = req->node;
    if (!node)
        return REQ_STEP_DONE;
    // A content type that is none of the six forms gives the edit page.
    ApiOutForm out = HttpCtIsRenderForm(req->contentType) ? ApiOutForm(req->contentType) : API_OUT_HTML;
    // A single attribute is answered with its bare value, without name or frame. No state is kept
    // for it: if it finds no room, the next call writes it from the start.
    if (ApiIsFunction(node) && req->attrId != DICT_NONE) {
        uint16_t id = req->attrId;
        if (id < 1 || id > ATTR_ID_MAX) {
            printf("ASSERT FAILED:%s:%d\n", __FILE__, __LINE__);
            fflush(stdout);
            return REQ_STEP_DONE;
        }
        uint16_t type = uint16_t(DictAttrName(id, nullptr) & ~DICT_WRITABLE);
        return ok(ApiGetListAttr(req, node, 0, id, type, out)) ? REQ_STEP_DONE : REQ_STEP_AGAIN;
    }
    uint64_t w = req->resume;
    if (w == PH_HEAD) {
        if (out == API_OUT_HTML) {
            char prefix[API_NAME_BUFFER] = "";
            // One "../" for each ancestor, so a node with two gets "../../" before the script's
            // name. The test leaves room for three characters and the zero, and ends the climb in
            // a very deep tree.
            for (ApiNode *p = node->parent; p && strlen(prefix) + 3 < sizeof prefix; p = p->parent)
                strcat(prefix, "../");
            // The head is a single piece: as long as it does not fit, resume stays 0 and the next
            // call tries again. The form sends its fields to the node's own name, and its hidden
            // ctx field comes back to applyPair.
            if (!ok(ReqPrintf(
                    req, "%s<link href='/%s%s'/><%s src='%s%sjs'></%s><%s src='/js/edit.js'></%s>%s%s'%s'%sscr%sctx>%s",
                    "<!DOCTYPE html>", "edithtml.", "css' rel=stylesheet type='text/css", "SCRIPT",
                    static_cast<const char *>(prefix), "edithtml.", "SCRIPT", "SCRIPT", "SCRIPT", "<BODY",
                    " onload='rescroll()'><form method=get action=", node->name,
                    "><INPUT type=hidden name=", "><INPUT type=hidden name=", API_HTML_CHARSET)))
                return REQ_STEP_AGAIN;
        } else if (out == API_OUT_XML) {
            if (!ok(ReqPuts(req, "<?xml version=\"1.0\"?>", 1)))
                return REQ_STEP_AGAIN;
        }
        w = PH_OPEN;
        req->resume = w;
    }
    if (w != PH_PAGE_END) {
        qStrCopy(name, API_NAME_BUFFER, node->name);
        uint64_t saved = 0;
        if (ApiRender(req, out, node, 0, int(w & 7), w >> 3, &saved, name) == API_RENDER_STOPPED) {
            req->resume = saved;
            return REQ_STEP_AGAIN;
        }
        // Set before the end piece is tried: if that finds no room, the next call writes only the
        // end and does not render the node again.
        req->resume = PH_PAGE_END;
    }
    if (out == API_OUT_HTML && !ok(ReqPutStr(req, "</FORM>")))
        return REQ_STEP_AGAIN;
    return REQ_STEP_DONE;
}

namespace {
// Read at each call, so a changed setting counts from the next call on.
const char *defaultPageSetting() { return networkAttrs.p.defaultPage; }
} // namespace

void ApiServerInstall()
{
    httpHooks.apiResolvePath = ApiResolvePath;
    httpHooks.apiApplyQuery = ApiApplyQuery;
    httpHooks.apiRenderPage = ApiRenderPage;
    httpHooks.defaultPage = defaultPageSetting;
    // The check gets addresses inside networkAttrs, so these two records have to stay in place
    // while requests are served.
    HttpAuthLink(&networkAttrs.p.userPassword, &networkAttrs.p.adminPassword);
}
