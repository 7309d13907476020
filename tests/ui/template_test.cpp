// Dialog template 1000 as the built plug-in carries it: the DLL is mapped as
// a data file and the DIALOGEX resource is read byte by byte.
#include "common/LittleEndian.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// A name-or-ordinal field of a dialog template: 0 (none), 0xFFFF followed by
// an ordinal, or a NUL-terminated UTF-16 text.
struct NameOrOrdinal {
    // With isOrdinal false and text empty the field means "none", which is also the default state.
    // For an ordinal, text stays empty too, so a check for "none" has to look at both members.
    bool isOrdinal = false;
    uint16_t ordinal = 0;
    std::string text;  // ASCII only in our template
};

// One control record, filled in file order by parseTemplate. The style words are kept raw so that
// the tests can mask out the bits they need.
struct Item {
    uint32_t exStyle = 0;
    uint32_t style = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    uint32_t id = 0;
    NameOrOrdinal windowClass;
    NameOrOrdinal title;
};

// Holds copies of what was read, with no pointers into the mapped resource. itemCount is what the
// header claims and items is what was actually read; the two sizes agree when parsing succeeds.
// pointSize and typeface keep their defaults when the font record is not read.
struct Template {
    uint16_t version = 0;
    uint16_t signature = 0;
    uint32_t exStyle = 0;
    uint32_t style = 0;
    uint16_t itemCount = 0;
    NameOrOrdinal menu;
    NameOrOrdinal windowClass;
    std::string caption;
    uint16_t pointSize = 0;
    std::string typeface;
    std::vector<Item> items;
};

// A bounds-checked cursor over the resource bytes, which it does not own. Failure is sticky: after
// one read past the end, every further read returns 0 and leaves the position alone, so callers
// can read a whole record and check ok() once afterwards.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool ok() const { return good; }
    size_t offset() const { return at; }

    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = le::u16(data, at);
        at += 2;
        return v;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = le::u32(data, at);
        at += 4;
        return v;
    }
    uint8_t u8() {
        if (!need(1)) return 0;
        return data[at++];
    }
    std::string text() {
        std::string out;
        // Stops at the terminator or at the first failed read, so unterminated text cannot loop
        // forever. The terminator is consumed, leaving the cursor on the next field. Code units
        // from 0x80 up become '?'.
        for (uint16_t c = u16(); good && c != 0; c = u16()) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return out;
    }
    NameOrOrdinal nameOrOrdinal() {
        NameOrOrdinal n;
        // Peeks at the first word without consuming it, since it may already be the first
        // character of a text. The bytes FF FF 80 00 give ordinal 0x80, 4F 00 4B 00 00 00 give the
        // text "OK", and 00 00 alone gives an empty text with just the terminator consumed.
        uint16_t first = good && need(2) ? le::u16(data, at) : 0;
        if (first == 0xFFFF) {
            u16();
            n.isOrdinal = true;
            n.ordinal = u16();
        } else {
            n.text = text();
        }
        return n;
    }
    // Rounds up relative to the start of the resource: offset 70 becomes 72, and 72 stays 72. This
    // may step past the end by up to three bytes without failing; the next read then reports it.
    void alignTo4() { at = (at + 3) & ~static_cast<size_t>(3); }
    void skip(size_t n) {
        if (need(n)) at += n;
    }

private:
    bool need(size_t n) {
        // good is only ever cleared here, so even a small read that would fit is refused after an
        // earlier failure.
        if (at + n > size) good = false;
        return good;
    }
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool good = true;
};

// DLGTEMPLATEEX and its DLGITEMTEMPLATEEX records, as the resource format
// documents them.
bool parseTemplate(const uint8_t* data, size_t size, Template& t) {
    Reader r(data, size);
    t.version = r.u16();
    t.signature = r.u16();
    r.u32();  // help id
    t.exStyle = r.u32();
    t.style = r.u32();
    t.itemCount = r.u16();
    r.skip(8);  // x, y, cx, cy
    t.menu = r.nameOrOrdinal();
    t.windowClass = r.nameOrOrdinal();
    t.caption = r.text();
    if (t.style & (DS_SETFONT | DS_SHELLFONT)) {
        t.pointSize = r.u16();
        r.u16();  // weight
        r.u8();   // italic
        r.u8();   // charset
        t.typeface = r.text();
    }
    // The ok() check keeps a truncated resource from adding up to 65535 zeroed items. The item
    // during which the failure occurs is still appended, so items is meaningful only if the
    // function returns true.
    for (uint16_t i = 0; i < t.itemCount && r.ok(); ++i) {
        // Each item record starts on a 4-byte boundary, while the texts and creation data before
        // it can end anywhere. Without this step all later fields would be read shifted.
        r.alignTo4();
        Item item;
        r.u32();  // help id
        item.exStyle = r.u32();
        item.style = r.u32();
        // Coordinates are signed 16-bit values in the template, so 0xFFFF has to come out as -1.
        item.x = static_cast<int16_t>(r.u16());
        item.y = static_cast<int16_t>(r.u16());
        item.cx = static_cast<int16_t>(r.u16());
        item.cy = static_cast<int16_t>(r.u16());
        item.id = r.u32();
        item.windowClass = r.nameOrOrdinal();
        item.title = r.nameOrOrdinal();
        // The inner read takes the byte count and moves past it, then the outer call jumps over
        // that many bytes. A count of 0 moves nothing further.
        r.skip(r.u16());  // creation data
        t.items.push_back(item);
    }
    return r.ok();
}

// Predefined control classes are stored as ordinals; a class may also be
// written out by name.
enum : uint16_t { kButton = 0x80, kStatic = 0x82, kListBox = 0x83 };

// Accepts either way of storing a class. The name comparison ignores case, as window class names
// do, so "BUTTON" matches "Button".
bool isClass(const NameOrOrdinal& c, uint16_t ordinal, const char* name) {
    if (c.isOrdinal) return c.ordinal == ordinal;
    return lstrcmpiA(c.text.c_str(), name) == 0;
}

// Maps and parses the DLL once for the whole suite. The members are static because the suite-level
// hooks are static and each test gets a fresh fixture object; tests only read them.
class OptionsTemplate : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Mapping as a data file runs no code of the DLL and resolves no imports. The handle
        // serves for resource lookups, not for calling exports.
        module = LoadLibraryExA(FLOUT_DLL, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << "cannot map " << FLOUT_DLL;
        HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1000), MAKEINTRESOURCEA(5) /* RT_DIALOG */);
        ASSERT_NE(found, nullptr) << "the plug-in must carry dialog template 1000";
        HGLOBAL loaded = LoadResource(module, found);
        const uint8_t* bytes = static_cast<const uint8_t*>(LockResource(loaded));
        ASSERT_NE(bytes, nullptr);
        // A failed assertion above returns early and leaves parsed false, which is why the tests
        // assert it before looking at dialog.
        parsed = parseTemplate(bytes, SizeofResource(module, found), dialog);
    }
    static void TearDownTestSuite() {
        if (module) FreeLibrary(module);
        module = nullptr;
    }

    // Returns the first control with this id, or null. The pointer stays valid during the tests
    // because items is not changed after set-up.
    static const Item* find(uint32_t id) {
        for (const Item& i : dialog.items)
            if (i.id == id) return &i;
        return nullptr;
    }

    static HMODULE module;
    static Template dialog;
    static bool parsed;
};

HMODULE OptionsTemplate::module = nullptr;
Template OptionsTemplate::dialog;
bool OptionsTemplate::parsed = false;

TEST_F(OptionsTemplate, IsAnExtendedTemplateOfAHiddenModalPopup) {
    ASSERT_TRUE(parsed) << "the template's records must lie within the resource";
    EXPECT_EQ(dialog.version, 1);
    EXPECT_EQ(dialog.signature, 0xFFFF) << "1, 0xFFFF marks an extended (DIALOGEX) template";
    const uint32_t wanted = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    // WS_CAPTION is itself made of two bits, so the result is compared with the full mask; a test
    // for non-zero would pass with only some of the bits set.
    EXPECT_EQ(dialog.style & wanted, wanted);
    EXPECT_EQ(dialog.style & WS_VISIBLE, 0u)
        << "the dialog ends itself before it is shown; a visible template would flash on screen";
    EXPECT_EQ(dialog.style & WS_CHILD, 0u);
    EXPECT_FALSE(dialog.caption.empty()) << "a caption bar needs its text";
    EXPECT_TRUE(dialog.menu.text.empty() && !dialog.menu.isOrdinal) << "no menu";
    EXPECT_TRUE(dialog.windowClass.text.empty() && !dialog.windowClass.isOrdinal)
        << "the system's dialog class, so that the dialog manager runs it";
}

TEST_F(OptionsTemplate, UsesMsSansSerifAtEightPoints) {
    ASSERT_TRUE(parsed);
    EXPECT_NE(dialog.style & DS_SETFONT, 0u) << "the font record is present only with DS_SETFONT";
    EXPECT_EQ(dialog.pointSize, 8);
    EXPECT_EQ(dialog.typeface, "MS Sans Serif");
}

TEST_F(OptionsTemplate, HasEveryControlWithItsIdAndStyle) {
    ASSERT_TRUE(parsed);
    // Style bits that all three list boxes must carry; further bits are tolerated.
    constexpr uint32_t kList = LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP | LBS_NOINTEGRALHEIGHT;
    struct Expected {
        uint32_t id;
        uint16_t classOrdinal;
        const char* className;
        uint32_t styleBits;   // must all be set
        // Button and static types are numbers in the low bits, not separate flags. BS_PUSHBUTTON
        // and SS_LEFT are 0, so only an exact comparison under the mask can detect them. A mask
        // and value of 0, as for the list boxes, make the check pass trivially.
        uint32_t typeMask;    // the control-type bits compared exactly
        uint32_t typeValue;
        bool visible;
    };
    const Expected table[] = {
        {1000, kListBox, "ListBox", kList, 0, 0, true},
        {1004, kListBox, "ListBox", kList, 0, 0, true},
        {1005, kListBox, "ListBox", kList, 0, 0, true},
        {1001, kStatic, "Static", 0, SS_TYPEMASK, SS_LEFT, true},
        {1002, kStatic, "Static", 0, SS_TYPEMASK, SS_LEFT, true},
        {1003, kStatic, "Static", 0, SS_TYPEMASK, SS_LEFT, true},
        {1010, kStatic, "Static", 0, SS_TYPEMASK, SS_LEFT, true},
        {1011, kButton, "Button", BS_MULTILINE | WS_TABSTOP, BS_TYPEMASK, BS_PUSHBUTTON, true},
        {1012, kButton, "Button", WS_TABSTOP, BS_TYPEMASK, BS_PUSHBUTTON, true},
        {1013, kButton, "Button", BS_MULTILINE | WS_TABSTOP, BS_TYPEMASK, BS_PUSHBUTTON, true},
        {IDOK, kButton, "Button", 0, BS_TYPEMASK, BS_DEFPUSHBUTTON, true},
        {IDCANCEL, kButton, "Button", 0, BS_TYPEMASK, BS_PUSHBUTTON, true},
        {1009, kButton, "Button", WS_TABSTOP, BS_TYPEMASK, BS_AUTOCHECKBOX, false},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE("control " + std::to_string(e.id));
        const Item* item = find(e.id);
        // Has to be fatal, as the lines below dereference item. One absent control therefore ends
        // the test, while wrong styles are reported for each control in turn.
        ASSERT_NE(item, nullptr) << "the dialog's code binds and drives this control by its id";
        EXPECT_TRUE(isClass(item->windowClass, e.classOrdinal, e.className));
        EXPECT_EQ(item->style & e.styleBits, e.styleBits);
        EXPECT_EQ(item->style & e.typeMask, e.typeValue);
        EXPECT_NE(item->style & WS_CHILD, 0u);
        EXPECT_EQ((item->style & WS_VISIBLE) != 0, e.visible);
        EXPECT_EQ(item->style & WS_DISABLED, 0u)
            << "buttons are disabled by the dialog's own initialisation, not by the template";
    }
}

TEST_F(OptionsTemplate, ListBoxesLetTheDialogSeeSelectionsAndKeepTheirSize) {
    ASSERT_TRUE(parsed);
    for (uint32_t id : {1000u, 1004u, 1005u}) {
        const Item* item = find(id);
        ASSERT_NE(item, nullptr);
        EXPECT_NE(item->style & LBS_NOTIFY, 0u) << "without LBS_NOTIFY no LBN_SELCHANGE reaches the dialog";
        EXPECT_EQ(item->style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL), 0u)
            << "LB_SETCURSEL and LB_GETCURSEL work on single-selection list boxes only";
        EXPECT_EQ(item->style & (LBS_SORT | LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE), 0u)
            << "rows must stay in catalogue order: a row number is an index into the lists";
    }
}

TEST_F(OptionsTemplate, HasAnEmptyPictureFrameTwoGroupBoxesAndEightLabels) {
    ASSERT_TRUE(parsed);
    int groups = 0, labels = 0, pictures = 0;
    for (const Item& item : dialog.items) {
        // Controls that no code addresses carry the id -1, accepted here in its 32-bit or 16-bit
        // form. Controls with real ids are skipped.
        if (item.id != 0xFFFFFFFFu && item.id != 0xFFFFu) continue;
        if (isClass(item.windowClass, kButton, "Button") && (item.style & BS_TYPEMASK) == BS_GROUPBOX) {
            ++groups;
        } else if (isClass(item.windowClass, kStatic, "Static") && (item.style & SS_TYPEMASK) == SS_BITMAP) {
            ++pictures;
            EXPECT_NE(item.style & SS_SUNKEN, 0u);
            EXPECT_TRUE(item.title.isOrdinal) << "a bitmap static names its bitmap by ordinal";
            EXPECT_EQ(item.title.ordinal, 1003);
        } else if (isClass(item.windowClass, kStatic, "Static")) {
            ++labels;
            EXPECT_FALSE(item.title.text.empty()) << "a label without text labels nothing";
        }
    }
    EXPECT_EQ(groups, 2);
    EXPECT_EQ(labels, 8);
    EXPECT_EQ(pictures, 1);
    // Needs the module still mapped, which holds until the suite is torn down.
    EXPECT_EQ(FindResourceA(module, MAKEINTRESOURCEA(1003), MAKEINTRESOURCEA(2) /* RT_BITMAP */), nullptr)
        << "the picture frame names a bitmap the module does not have, so it shows nothing";
    // The 13 controls with ids, 2 group boxes, 8 labels and 1 picture make 24. The total also
    // catches a control that none of the branches above counts.
    EXPECT_EQ(dialog.items.size(), 13u + 2u + 8u + 1u) << "no control beyond those listed";
}

} // namespace
