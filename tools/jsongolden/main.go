// Command jsongolden writes the JSON goldens of tests/base/json with the reference encoder.
//
//	cd tools/jsongolden && go run . ../../tests/base/json/testdata
//
// The types and values mirror tests/base/json/records.h and golden_test.cc; keep them in step.
// Its encoder predates "omitzero", so the goldens that depend on it are written by hand (see
// README in the testdata directory) and the values here keep every omitzero field non-zero.
package main

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"path/filepath"
	"time"
)

type TestKey [4]byte

func (k TestKey) MarshalText() ([]byte, error) {
	return []byte("tk:" + hex.EncodeToString(k[:])), nil
}

type Hostinfo struct {
	OS          string   `json:",omitempty"`
	Hostname    string   `json:",omitempty"`
	RequestTags []string `json:",omitempty"`
	ShieldsUp   *bool    `json:",omitempty"`
}

type Node struct {
	ID                      int64
	StableID                string
	Name                    string
	User                    int64
	Sharer                  int64 `json:",omitzero"`
	Key                     TestKey
	KeyExpiry               time.Time `json:",omitzero"`
	KeySignature            []byte    `json:",omitempty"`
	Addresses               []string
	AllowedIPs              []string                     `json:",omitzero"`
	Endpoints               []string                     `json:",omitempty"`
	LegacyDERPString        string                       `json:"DERP,omitzero"`
	HomeDERP                int                          `json:",omitzero"`
	Hostinfo                *Hostinfo                    `json:",omitempty"`
	Tags                    []string                     `json:",omitempty"`
	LastSeen                *time.Time                   `json:",omitempty"`
	Online                  *bool                        `json:",omitempty"`
	MachineAuthorized       bool                         `json:",omitempty"`
	CapMap                  map[string][]json.RawMessage `json:",omitempty"`
	UnsignedPeerAPIOnly     bool                         `json:",omitzero"`
	ComputedName            string                       `json:",omitzero"`
	computedHostIfDifferent string
}

type UserProfile struct {
	ID            int64
	LoginName     string
	DisplayName   string
	ProfilePicURL string   `json:",omitzero"`
	Groups        []string `json:",omitempty"`
}

type MapResponse struct {
	Seq                         int64          `json:",omitempty"`
	KeepAlive                   bool           `json:",omitempty"`
	Node                        *Node          `json:",omitempty"`
	Peers                       []Node         `json:",omitempty"`
	PeersRemoved                []int64        `json:",omitempty"`
	OnlineChange                map[int64]bool `json:",omitempty"`
	Domain                      string         `json:",omitempty"`
	CollectServices             *bool          `json:",omitempty"`
	UserProfiles                []UserProfile  `json:",omitempty"`
	Health                      []string       `json:",omitempty"`
	ControlTime                 *time.Time     `json:",omitempty"`
	DeprecatedDefaultAutoUpdate *bool          `json:"DefaultAutoUpdate,omitempty"`
}

type Kinds struct {
	Bool    bool
	I8      int8
	I64     int64
	U8      uint8
	U64     uint64
	F32     float32
	F64     float64
	Str     string
	Bin     []byte
	OptBin  []byte
	Arr     [4]uint8
	List    []int
	OptList []int
	Map     map[string]int
	OptInt  *int
	Ptr     *Hostinfo
	Dur     time.Duration
	Secs    time.Duration
	Raw     json.RawMessage
	Rec     Hostinfo
	Key     TestKey
}

type KindsOmitEmpty struct {
	Bool    bool            `json:",omitempty"`
	I8      int8            `json:",omitempty"`
	I64     int64           `json:",omitempty"`
	U8      uint8           `json:",omitempty"`
	U64     uint64          `json:",omitempty"`
	F32     float32         `json:",omitempty"`
	F64     float64         `json:",omitempty"`
	Str     string          `json:",omitempty"`
	Bin     []byte          `json:",omitempty"`
	OptBin  []byte          `json:",omitempty"`
	Arr     [4]uint8        `json:",omitempty"`
	List    []int           `json:",omitempty"`
	OptList []int           `json:",omitempty"`
	Map     map[string]int  `json:",omitempty"`
	OptInt  *int            `json:",omitempty"`
	Ptr     *Hostinfo       `json:",omitempty"`
	Dur     time.Duration   `json:",omitempty"`
	Secs    time.Duration   `json:",omitempty"`
	Raw     json.RawMessage `json:",omitempty"`
	Rec     Hostinfo        `json:",omitempty"`
	Key     TestKey         `json:",omitempty"`
}

type Base struct {
	Name    string
	Version int64 `json:",omitempty"`
	Shared  string
}

type Extra struct {
	Shared string
	Note   string
}

type Outer struct {
	ID int64
	Base
	Version string
	Extra
	Last bool
}

type Quoted struct {
	N    int64   `json:",string"`
	Port uint16  `json:",string"`
	B    bool    `json:",string"`
	F    float64 `json:",string"`
	S    string  `json:",string"`
}

type Texts struct{ S []string }

type Floats struct {
	F64 []float64
	F32 []float32
}

type Maps struct {
	ByName    map[string]int
	Unordered map[string]int
	ByID      map[int64]string
	ByPort    map[uint16]bool
	ByKey     map[TestKey]int
	Nullable  map[string]*Hostinfo
}

type Numbers struct {
	I8Min, I8Max   int8
	I16            int16
	I32            int32
	I64Min, I64Max int64
	U32            uint32
	U64Max         uint64
	Type           int
	Types          []int
}

type Apples struct{ n int64 }

func (a Apples) MarshalJSON() ([]byte, error) {
	return []byte(fmt.Sprintf(`[ "apples<", %d ]`, a.n)), nil
}

type Basket struct {
	A     Apples
	Maybe *Apples `json:",omitempty"`
}

func ptr[T any](v T) *T { return &v }

func fullNode(id int64, name string) Node {
	return Node{
		ID:               id,
		StableID:         "nStable1",
		Name:             name,
		User:             42,
		Sharer:           7,
		Key:              TestKey{1, 2, 3, 4},
		KeyExpiry:        time.Unix(1709618828, 500000000).UTC(),
		KeySignature:     []byte{0xde, 0xad, 0xbe, 0xef, 0x00},
		Addresses:        []string{"100.64.0.1/32", "fd7a:115c:a1e0::1/128"},
		AllowedIPs:       []string{"100.64.0.1/32", "10.0.0.0/8"},
		Endpoints:        []string{"192.0.2.1:41641", "[2001:db8::1]:41641"},
		LegacyDERPString: "127.3.3.40:2",
		HomeDERP:         2,
		Hostinfo: &Hostinfo{OS: "linux", Hostname: "box<1>", RequestTags: []string{"tag:a"},
			ShieldsUp: ptr(false)},
		Tags:              []string{"tag:server", "tag:web"},
		LastSeen:          ptr(time.Unix(1704164645, 0).UTC()),
		Online:            ptr(true),
		MachineAuthorized: true,
		CapMap: map[string][]json.RawMessage{
			"https://example.com/cap/b": {json.RawMessage(`{"x": 1,
  "y": [true, null]}`)},
			"a-cap": {json.RawMessage(`true`), json.RawMessage(` "s&t" `)},
		},
		UnsignedPeerAPIOnly:     true,
		ComputedName:            "host",
		computedHostIfDifferent: "ignored",
	}
}

func kindsFull() Kinds {
	return Kinds{
		Bool: true, I8: -5, I64: -1234567890123, U8: 200, U64: math.MaxUint64,
		F32: 0.1, F64: 2.5, Str: "s",
		Bin: []byte{0, 1, 2, 0xff}, OptBin: []byte{},
		Arr: [4]uint8{9, 8, 7, 6}, List: []int{1, 2}, OptList: []int{},
		Map: map[string]int{"b": 2, "a": 1}, OptInt: ptr(0),
		Ptr: &Hostinfo{OS: "x"}, Dur: 90 * time.Minute, Secs: 5 * time.Second,
		Raw: json.RawMessage(" [1, 2] "), Rec: Hostinfo{Hostname: "h"}, Key: TestKey{0xa, 0xb, 0xc, 0xd},
	}
}

func kindsOmitEmptyFull() KindsOmitEmpty {
	k := kindsFull()
	return KindsOmitEmpty(k)
}

var escapeTexts = Texts{S: []string{
	`<a href="x">&amp;</a>`,
	"line\nsep\u2028para\u2029",
	"\x00\x01\x08\x0c\x1f\x7f",
	"\t\r\n",
	"bad\xff\xfe end",
	"trunc\xe2\x82",
	"surrogate \xed\xa0\x80",
	"back\\slash \"quoted\"",
	"é 日本 🙂",
}}

func mapResponse() MapResponse {
	self := fullNode(1, "self.example.")
	return MapResponse{
		Seq:             5,
		Node:            &self,
		Peers:           []Node{fullNode(2, "peer.example.")},
		PeersRemoved:    []int64{3, 4},
		OnlineChange:    map[int64]bool{7: true, 10: false},
		Domain:          "example.com",
		CollectServices: ptr(false),
		UserProfiles: []UserProfile{{ID: 1, LoginName: "a@b", DisplayName: "A",
			ProfilePicURL: "https://pic/", Groups: []string{}}},
		Health:                      []string{"h1"},
		ControlTime:                 ptr(time.Unix(1717200000, 123000).UTC()),
		DeprecatedDefaultAutoUpdate: ptr(true),
	}
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: jsongolden <testdata dir>")
		os.Exit(2)
	}
	dir := os.Args[1]
	write := func(name string, b []byte) {
		if err := os.WriteFile(filepath.Join(dir, name+".json"), b, 0o644); err != nil {
			panic(err)
		}
	}
	marshal := func(name string, v any) {
		b, err := json.Marshal(v)
		if err != nil {
			panic(fmt.Sprintf("%s: %v", name, err))
		}
		write(name, b)
	}
	noHTML := func(name string, v any) {
		var buf bytes.Buffer
		enc := json.NewEncoder(&buf)
		enc.SetEscapeHTML(false)
		if err := enc.Encode(v); err != nil {
			panic(err)
		}
		write(name, bytes.TrimSuffix(buf.Bytes(), []byte("\n")))
	}
	indent := func(name string, v any, prefix, ind string) {
		b, err := json.MarshalIndent(v, prefix, ind)
		if err != nil {
			panic(err)
		}
		write(name, b)
	}

	marshal("node_full", fullNode(123456789, "host.example.ts.net."))
	marshal("kinds_zero", Kinds{})
	marshal("kinds_full", kindsFull())
	marshal("kinds_omitempty_zero", KindsOmitEmpty{})
	marshal("kinds_omitempty_full", kindsOmitEmptyFull())
	marshal("escapes", escapeTexts)
	noHTML("escapes_nohtml", escapeTexts)
	marshal("floats", Floats{
		F64: []float64{0, math.Copysign(0, -1), 1, -1.5, 0.1, 1e20, 1e21, 123456789012345680000,
			1e-6, 1e-7, 1.5e-7, 5e-324, math.MaxFloat64, math.Pi, 100, 1e100, 0.000001234,
			12345.678},
		F32: []float32{0.1, 1e-7, math.MaxFloat32, 16777216, 1.5, 1e21, 1e20,
			float32(math.Copysign(0, -1)), 3.4e-39},
	})
	marshal("maps", Maps{
		ByName:    map[string]int{"b": 2, "a": 1, "B": 3, "é": 4, "": 5, "<k>": 6},
		Unordered: map[string]int{"zeta": 1, "alpha": 2, "mid": 3},
		ByID:      map[int64]string{10: "ten", 9: "nine", -1: "neg", 100: "hundred"},
		ByPort:    map[uint16]bool{443: true, 80: false, 8080: true},
		ByKey:     map[TestKey]int{{1, 2, 3, 4}: 1, {0xff, 0, 0, 1}: 2, {0, 0, 0, 0}: 3},
		Nullable:  map[string]*Hostinfo{"x": nil, "y": {OS: "os"}},
	})
	marshal("numbers", Numbers{
		I8Min: math.MinInt8, I8Max: math.MaxInt8, I16: math.MinInt16, I32: math.MaxInt32,
		I64Min: math.MinInt64, I64Max: math.MaxInt64, U32: math.MaxUint32, U64Max: math.MaxUint64,
		Type: 2, Types: []int{1, 2, 0},
	})
	marshal("embed", Outer{ID: 1, Base: Base{Name: "n", Version: 3, Shared: "lost"},
		Version: "outer wins", Extra: Extra{Shared: "lost too", Note: "note"}, Last: true})
	marshal("quoted", Quoted{N: -42, Port: 8080, B: true, F: 1.5, S: `a"b<`})
	noHTML("quoted_nohtml", Quoted{N: -42, Port: 8080, B: true, F: 1.5, S: `a"b<`})
	marshal("hooks", Basket{A: Apples{n: 3}, Maybe: &Apples{n: 0}})
	marshal("map_response", mapResponse())
	indent("map_response_tab", mapResponse(), "", "\t")
	indent("map_response_prefix", mapResponse(), "//", "  ")
	indent("empty_containers_indent", map[string]any{"a": []int{}, "b": map[string]int{},
		"c": []any{map[string]int{}, []int{}}}, "", "  ")
}
