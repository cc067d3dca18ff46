// CKedLinkHexfile: a memory image (firmware for a programming client, say) as a list of blocks of
// consecutive bytes. It loads Intel HEX, Motorola S-record and raw binary files, writes any of the
// three forms, reads and changes single bytes and renders the image as text for display.
//
// A hex load collects the bytes of the data records first, so records may come in any order and
// overlap (the later record's byte wins), and then cuts them into blocks in address order. Memory
// grows with the bytes the file holds, never with the address range it spans. A broken line makes
// the load report a failure, but every byte the other lines delivered is kept. Each failure is a
// numeric result (EResult) and a text in GetErrorMessage(); progress and problems also go to the
// trace output (category 3), built only while a trace client listens.
//
// Thread safety: an object is used by one thread at a time. Objects share no state except the
// counter of SetFilename(nullptr), which is atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class CKedLinkHexfile {
public:
    enum EType { eTypeAuto = 0, eTypeIntel = 1, eTypeMotorola = 2, eTypeBinary = 3 };

    // Results of loading, saving and parsing.
    enum EResult : unsigned int {
        eResultOk = 0,
        eResultCannotOpen = 0x80,         // a file could not be opened
        eResultCannotSave = 0x81,         // the file could not be saved
        eResultInvalidRecordType = 0x90,  // a record type that is not supported
        eResultInvalidLineFormat = 0x91,  // a line that is not a record
        eResultInvalidChecksum = 0x92,    // an Intel record whose checksum does not match
        eResultNoData = 0x93,             // the input holds not even one line
        eResultCannotSaveBinary = 0x94    // the image is not one block at address 0
    };

    static constexpr uint32_t m_nMaxAddressSupported = 0xFFFFFFFFu;

    // What a load let pass that a careful caller may refuse. The results stay as the reader
    // prescribes them (each of these loads with 0); the warnings only tell what was seen.
    enum EWarning : unsigned int {
        eWarningNoEndRecord = 0x01,   // an Intel HEX file without its end-of-file record: cut short?
        eWarningTextAsBinary = 0x02,  // taken as binary, but after a byte-order mark or blank lines
                                      // it reads as hex records
        eWarningCheckByte = 0x04,     // an S-record whose check byte does not match its bytes
        eWarningNonHexDigit = 0x08,   // a record with a character that is no hex digit (read as 0)
    };
    // One warning of a load and the first line that showed it (NUL characters shown as '.';
    // empty for eWarningNoEndRecord), with its number in the file (1 for the first; 0 for none).
    struct SLoadWarning {
        EWarning m_eWarning;
        std::string m_sLine;
        std::size_t m_nLine = 0;
    };
    // The first broken line of a hex load: the line's own result (the load's result is that of
    // the last broken line), its number in the file (1 for the first) and its text (NUL
    // characters shown as '.'). m_nResult is 0 while no line failed.
    struct SLineFailure {
        unsigned int m_nResult = 0;
        std::size_t m_nLine = 0;
        std::string m_sLine;
    };

    // One run of consecutive bytes from m_nAddress on.
    struct SMemoryBlock {
        // Address 0, no bytes.
        SMemoryBlock() = default;
        // A copy of the nSize bytes at pSource (null: nSize zero bytes) at nAddress.
        SMemoryBlock(uint32_t nAddress, const unsigned char* pSource, uint32_t nSize);
        SMemoryBlock(const SMemoryBlock&) = delete;
        SMemoryBlock& operator=(const SMemoryBlock&) = delete;

        // Equal sizes and bytes; the addresses are not compared.
        bool operator==(const SMemoryBlock& sOther) const;
        bool operator!=(const SMemoryBlock& sOther) const { return !(*this == sOther); }

        uint32_t m_nAddress = 0;
        uint32_t m_nSize = 0;
        std::unique_ptr<unsigned char[]> m_pData;  // m_nSize bytes; null when m_nSize is 0
    };
    using MemoryBlockVector = std::vector<std::unique_ptr<SMemoryBlock>>;

    // The bytes of the data records of one load, in file order, until they are cut into blocks.
    // Bytes at consecutive addresses share one run, so the cost is about one byte per data byte
    // of the file plus a little per gap.
    class CByteMap {
    public:
        // Stores nByte at nAddress; a later byte for the same address wins. False when memory runs
        // out (the byte is then not stored).
        bool SetByte(uint32_t nAddress, unsigned char nByte);
        void Clear();
        bool IsEmpty() const { return m_aoRuns.empty(); }
        // Replaces the blocks in aoBlocks with the stored bytes: one block per run of consecutive
        // addresses, in address order; nothing for an empty map. False, with aoBlocks empty, when
        // memory runs out.
        bool ToMemoryBlocks(MemoryBlockVector& aoBlocks) const;

    private:
        void CutIntoBlocks(MemoryBlockVector& aoBlocks) const;

        struct SRun {
            uint32_t m_nAddress;
            uint32_t m_nSize;
            std::size_t m_nOffset;  // of the first byte in m_anBytes
        };
        std::vector<SRun> m_aoRuns;  // in the order the bytes came
        std::vector<unsigned char> m_anBytes;
    };

    // Type 0, both addresses 0, no blocks, empty names.
    CKedLinkHexfile() = default;
    CKedLinkHexfile(const CKedLinkHexfile&) = delete;
    CKedLinkHexfile& operator=(const CKedLinkHexfile&) = delete;
    virtual ~CKedLinkHexfile();

    // Loads sName as eType (eTypeAuto: by its first line, ':' Intel, 'S' Motorola, anything else
    // binary). A hex load replaces the blocks, a binary load appends one block at address 0.
    // Results: 0; eResultCannotOpen when the file cannot be opened or read, or memory runs out
    // (here and in every function below that loads); eResultNoData for an
    // empty file (of any type); or the result of the last broken line (the bytes of every other
    // line are kept; the message then asks "Ignore error? " for line format and checksum errors).
    // 0 without doing anything for a null name. Blocks while the file is read. The file is opened
    // once: a binary image is read from the same stream, up to the size its status gave (a FIFO or
    // a device, whose status gives 0, yields an empty block). GetLoadWarnings tells what the load
    // let pass.
    unsigned int LoadFile(const char* sName, EType eType);
    // The type LoadFile(sName, eTypeAuto) takes the file for, from its first line; eTypeAuto when
    // it cannot be opened or holds nothing. Reads one line at most.
    static EType GetFileType(const char* sName);
    // Writes the image to sName as eType (eTypeAuto and eTypeBinary: binary). Results: 0 (the
    // name is kept as the file name); eResultCannotOpen when the file cannot be opened for
    // writing; eResultCannotSave when the image cannot be saved as binary (the file is then left
    // as it was) or writing fails. 0 without doing anything for a null name.
    unsigned int SaveFile(const char* sName, EType eType);

    // Reads and parses every line of oStream (used by LoadFile; m_strFilename names it in the
    // traces). Lines of 1024 characters or more are parsed by their first 1023 and end the
    // reading with eResultInvalidLineFormat. Returns 0 when the type is binary, having read at
    // most a few lines more (with eTypeAuto, to see whether records follow a byte-order mark or
    // blank lines). Starts the load's warnings afresh.
    unsigned int AnalizeFile(std::istream& oStream, EType eType);

    // Parse one line each, as a load hands it over: the characters of the line, followed by one
    // NUL when the line ended with a line feed. The bytes of data records go into oMap; nBase is
    // the address that extended-address records set, 0 at the start of a file. Each raises
    // GetMaxAddress() to the highest byte stored and sets GetErrorMessage() on a failure. Any
    // text is safe: nothing is read beyond the line, and a record whose fields do not fit its
    // byte count, or whose bytes would lie beyond address 0xFFFFFFFF, is a broken line.
    // Results: 0 (also for blank lines, and for Intel comment lines beginning with ';'),
    // eResultInvalidLineFormat, eResultInvalidRecordType, or (Intel only) eResultInvalidChecksum,
    // in which case the record's bytes are stored all the same. A record that holds a character
    // that is no hex digit, or an S-record whose check byte does not match, adds its warning
    // (once per load) and is taken as the reader prescribes.
    unsigned int AnalizeLineIntel(const std::string& sLine, CByteMap& oMap, unsigned int& nBase);
    unsigned int AnalizeLineMotorola(const std::string& sLine, CByteMap& oMap);

    // Appends the whole file sName as one block at address 0 (an empty file: an empty block):
    // the bytes its status counts, no more, so a device that reads for ever costs nothing.
    // Results: 0; eResultCannotOpen when the file's status cannot be read, the file cannot be
    // opened or is 4 GiB or larger.
    unsigned int LoadFileBinary(const char* sName);

    // Write the image to oStream. Intel: records of up to 16 bytes that never cross a 64 KiB
    // boundary, extended linear address records where the upper address changes, and the end
    // record. Motorola: S1, S2 or S3 records of up to 16 bytes (the smallest type whose address
    // field holds the record's last byte, so that no reader has to carry a record past the end of
    // its address field), no header or end record. True while the stream is good.
    bool SaveAsFileIntel(std::ostream& oStream) const;
    bool SaveAsFileMotorola(std::ostream& oStream) const;
    // The bytes of the image's only block, which must start at address 0 (nothing for an image
    // without blocks): 0; eResultCannotSaveBinary with the reason in the message otherwise. The
    // block's own address decides, not GetMinAddress(): that comes from extended address records
    // only, so a block at 0x100 of a file without them would be written as if it began at 0.
    unsigned int SaveAsFileBinary(std::ostream& oStream);

    // Appends poBlock (ownership passes; null is ignored) and raises GetMaxAddress() to its last
    // byte. False, deleting the block, when it would reach beyond address 0xFFFFFFFF.
    bool AddMemoryBlock(SMemoryBlock* poBlock);
    // Appends a copy of nSize bytes at pData (null: zero bytes) at nAddress, as above.
    bool AddMemoryBlock(uint32_t nAddress, const unsigned char* pData, uint32_t nSize);
    // Deletes every block; the addresses stay as they are.
    void ClearMemoryBlocks();

    // The byte at nAddress in the first block that holds it; 0 when none does or the address is
    // above GetMaxAddress().
    unsigned char GetDataByte(uint32_t nAddress) const;
    // Writes nByte into the first block that holds nAddress; otherwise appends a one-byte block
    // there and recomputes both addresses (RecalcMinMax).
    void SetDataByte(uint32_t nAddress, unsigned char nByte);
    // Highest address = last byte of any block (0 without bytes); lowest address = lowest start of
    // a block with bytes (unchanged without). Empty blocks count for neither.
    void RecalcMinMax();

    // The sum of all block sizes.
    uint64_t GetTotalBytes() const;
    const MemoryBlockVector& GetMemoryBlocks() const { return m_vecMemoryBlocks; }
    const std::string& GetFilename() const { return m_strFilename; }
    const std::string& GetErrorMessage() const { return m_strErrorMessage; }
    // The type of the file last loaded (after detection).
    EType GetType() const { return m_eType; }
    // The warnings of the last load, each kind at most once, in the order they came.
    const std::vector<SLoadWarning>& GetLoadWarnings() const { return m_asWarnings; }
    // The first broken line of the last load, and how many lines of it were broken (a line of
    // 1024 characters or more, which ends the reading, counts as broken once).
    const SLineFailure& GetFirstLineFailure() const { return m_sFirstLineFailure; }
    std::size_t GetBrokenLineCount() const { return m_nBrokenLines; }
    // The highest address that holds data, and the lowest address: the lowest extended address
    // (Intel, per load) unless RecalcMinMax or SetDataByte set it from the blocks.
    uint32_t GetMaxAddress() const { return m_nMaxAddress; }
    uint32_t GetMinAddress() const { return m_nMinAddress; }

    // Sets the file name; null gives "tmp" followed by a number that counts up per process (tmp1,
    // tmp2, ...). Any thread.
    void SetFilename(const char* sName);

    // "<n / 1024> kbyte" when n is a multiple of 1024 (0 included), else "<n> byte".
    static std::string GetSizeString(int n);

    // Writes the display text of the addresses nFirstAddress to nLastAddress (clipped to
    // GetMaxAddress()) into pBuffer: one line per nBytesPerLine addresses, each ending in a line
    // feed, then a NUL. A line holds, per address, a blank before every eighth position from the
    // first, then the byte in hex and a blank ("-- " where there is no data, three blanks past the
    // range), followed by one character per address (the byte when it is printable ASCII, '.'
    // for other bytes, a blank where there is none). False, with pBuffer holding an empty text,
    // when nBufferBytes is below GetPrintDumpSize() or nBytesPerLine is 0. Memory use is bounded
    // by a few KiB beside the caller's buffer.
    bool GetPrintDump(char* pBuffer, std::size_t nBufferBytes, unsigned int nBytesPerLine, uint32_t nFirstAddress,
                      uint32_t nLastAddress) const;
    // The same for the addresses 0 to GetMaxAddress().
    bool GetPrintDump(char* pBuffer, std::size_t nBufferBytes, unsigned int nBytesPerLine) const;
    // The buffer the first GetPrintDump needs: GetNumberOfBytesNeedForLine() per line plus one.
    std::size_t GetPrintDumpSize(unsigned int nBytesPerLine, uint32_t nFirstAddress, uint32_t nLastAddress) const;
    // The characters of one display line of nBytesPerLine addresses plus one (for its line feed
    // or a NUL).
    static std::size_t GetNumberOfBytesNeedForLine(unsigned int nBytesPerLine);

private:
    // Sets m_strErrorMessage to sText followed by sLine (NUL characters shown as '.') and returns
    // nResult.
    unsigned int LineFailure(unsigned int nResult, const char* sText, const std::string& sLine);
    // Counts a broken line of the current load; keeps the first one.
    void NoteBrokenLine(unsigned int nResult, const std::string& sLine);
    // Sets the message of a load that ran out of memory and returns eResultCannotOpen.
    unsigned int OutOfMemory();
    // Adds eWarning with sLine unless the load has that warning already.
    void Warn(EWarning eWarning, const std::string& sLine);
    // With eTypeAuto and a first line that made the file binary: warns when a byte-order mark or
    // blank lines stand before what reads as a record (looking at a few lines at most).
    void CheckTextTakenAsBinary(std::istream& oStream, const std::string& sFirstLine);
    // The binary image of the open oStream (rewound first) named sName: as LoadFileBinary.
    unsigned int LoadBinaryFrom(std::istream& oStream, const char* sName);
    // Raises m_nMaxAddress to nAddress.
    void RaiseMaxAddress(uint32_t nAddress);
    // Parses sLine (the first line, already read) and every line after it; the body of AnalizeFile
    // once the type is known.
    unsigned int AnalizeLines(std::istream& oStream, std::string& sLine, bool bTooLong);
    void SetExtendedBase(unsigned int nBase);
    bool CanSaveAsBinary() const;
    // The body of SaveFile for a name that is not null.
    unsigned int SaveTo(const char* sName, EType eType);

    EType m_eType = eTypeAuto;
    uint32_t m_nMaxAddress = 0;
    uint32_t m_nMinAddress = 0;
    MemoryBlockVector m_vecMemoryBlocks;
    std::string m_strFilename;
    std::string m_strErrorMessage;
    // Until the first extended-address record of the current load sets m_nMinAddress.
    bool m_bFirstExtendedAddress = true;
    // An Intel end-of-file record came in the current load.
    bool m_bEndRecordSeen = false;
    std::vector<SLoadWarning> m_asWarnings;
    // The number of the line being parsed in the current load (1 for the first; 0 outside one).
    std::size_t m_nLineNumber = 0;
    SLineFailure m_sFirstLineFailure;
    std::size_t m_nBrokenLines = 0;
};
