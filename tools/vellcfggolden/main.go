// Command vellcfggolden writes the JSON goldens of tests/vellcfg and tests/ipn with the reference
// encoder: every file of testdata/in is decoded into the record its name starts with (node_...,
// maprequest_...) and written, encoded again, under the same name into testdata.
//
//	cd tools/vellcfggolden && go run . ../../tests/vellcfg/testdata
//	cd tools/vellcfggolden && go run . ../../tests/ipn/testdata
//
// The types mirror the records of src/vellcfg and their neighbours; keep them in step. The
// encoder predates "omit when zero": such fields are declared here as always written (or as
// omitted when empty, where the two agree), so the inputs give them non-zero values, and the
// goldens that need the rule are written by hand (see testdata/README.md).
package main

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"net/netip"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"time"
)

// ---- keys ----

func keyText(prefix string, b []byte) []byte { return []byte(prefix + hex.EncodeToString(b)) }

func parseKey(prefix string, text []byte, out []byte) error {
	s := string(text)
	if !strings.HasPrefix(s, prefix) {
		return fmt.Errorf("key %q lacks prefix %q", s, prefix)
	}
	b, err := hex.DecodeString(s[len(prefix):])
	if err != nil || len(b) != len(out) {
		return fmt.Errorf("key %q: bad hex", s)
	}
	copy(out, b)
	return nil
}

type NodePublic [32]byte

func (k NodePublic) MarshalText() ([]byte, error)  { return keyText("nodekey:", k[:]), nil }
func (k *NodePublic) UnmarshalText(b []byte) error { return parseKey("nodekey:", b, k[:]) }

type MachinePublic [32]byte

func (k MachinePublic) MarshalText() ([]byte, error)  { return keyText("mkey:", k[:]), nil }
func (k *MachinePublic) UnmarshalText(b []byte) error { return parseKey("mkey:", b, k[:]) }

type DiscoPublic [32]byte

func (k DiscoPublic) MarshalText() ([]byte, error)  { return keyText("discokey:", k[:]), nil }
func (k *DiscoPublic) UnmarshalText(b []byte) error { return parseKey("discokey:", b, k[:]) }

type NLPublic [32]byte

func (k NLPublic) MarshalText() ([]byte, error)  { return keyText("nlpub:", k[:]), nil }
func (k *NLPublic) UnmarshalText(b []byte) error { return parseKey("nlpub:", b, k[:]) }

type ChallengePublic [32]byte

func (k ChallengePublic) MarshalText() ([]byte, error)  { return keyText("chalpub:", k[:]), nil }
func (k *ChallengePublic) UnmarshalText(b []byte) error { return parseKey("chalpub:", b, k[:]) }

type HardwareAttestationPublic [65]byte

func (k HardwareAttestationPublic) MarshalText() ([]byte, error) {
	if k == (HardwareAttestationPublic{}) {
		return []byte{}, nil
	}
	return keyText("hwattestpub:", k[:]), nil
}
func (k *HardwareAttestationPublic) UnmarshalText(b []byte) error {
	if len(b) == 0 {
		*k = HardwareAttestationPublic{}
		return nil
	}
	return parseKey("hwattestpub:", b, k[:])
}

// ---- small types ----

type OptBool string

func (b OptBool) MarshalJSON() ([]byte, error) {
	switch b {
	case "true":
		return []byte("true"), nil
	case "false":
		return []byte("false"), nil
	case "", "unset":
		return []byte("null"), nil
	}
	return nil, fmt.Errorf("invalid opt.Bool value %q", string(b))
}

func (b *OptBool) UnmarshalJSON(j []byte) error {
	switch string(j) {
	case "true":
		*b = "true"
	case "false":
		*b = "false"
	case "null":
		*b = "unset"
	default:
		return fmt.Errorf("invalid opt.Bool value %q", j)
	}
	return nil
}

type (
	NodeID          int64
	UserID          int64
	LoginID         int64
	StableNodeID    string
	StableVellnetID string
	DERPRegionID    int
)

type Proto uint8

var protoNames = []struct {
	name string
	num  uint8
}{
	{"icmp", 1}, {"igmp", 2}, {"ipv4", 4}, {"tcp", 6}, {"egp", 8}, {"igp", 9}, {"udp", 17},
	{"dccp", 33}, {"gre", 47}, {"esp", 50}, {"ah", 51}, {"ipv6-icmp", 58}, {"sctp", 132},
	{"icmpv4", 1}, {"ip-in-ip", 4}, {"icmpv6", 58}, {"cvmp", 99},
}

func (p Proto) MarshalText() ([]byte, error) {
	if p != 99 {
		for _, n := range protoNames {
			if n.num == uint8(p) {
				return []byte(n.name), nil
			}
		}
	}
	return []byte(strconv.Itoa(int(p))), nil
}

func (p *Proto) UnmarshalText(b []byte) error {
	if len(b) == 0 {
		*p = 0
		return nil
	}
	if n, err := strconv.ParseUint(string(b), 10, 8); err == nil {
		*p = Proto(n)
		return nil
	}
	lower := strings.ToLower(string(b))
	for _, n := range protoNames {
		if n.name == lower {
			*p = Proto(n.num)
			return nil
		}
	}
	return fmt.Errorf("proto name %q not known; use protocol number 0-255", b)
}

func (p Proto) MarshalJSON() ([]byte, error) { return []byte(strconv.Itoa(int(p))), nil }

func (p *Proto) UnmarshalJSON(b []byte) error {
	if len(b) > 0 && b[0] == '"' {
		var s string
		if err := json.Unmarshal(b, &s); err != nil {
			return err
		}
		return p.UnmarshalText([]byte(s))
	}
	return p.UnmarshalText(b)
}

type PortRange struct {
	First uint16
	Last  uint16
}

func (pr PortRange) String() string {
	if pr.First == pr.Last {
		return strconv.Itoa(int(pr.First))
	}
	if pr.First == 0 && pr.Last == 65535 {
		return "*"
	}
	return fmt.Sprintf("%d-%d", pr.First, pr.Last)
}

type ProtoPortRange struct {
	Proto int
	Ports PortRange
}

func (ppr ProtoPortRange) MarshalText() ([]byte, error) {
	if ppr.Proto == 0 && ppr.Ports == (PortRange{}) {
		return []byte{}, nil
	}
	if ppr.Proto == 0 && ppr.Ports == (PortRange{0, 65535}) {
		return []byte("*"), nil
	}
	s := ""
	if ppr.Proto != 0 {
		t, _ := Proto(ppr.Proto).MarshalText()
		s = string(t) + ":"
	}
	return []byte(s + ppr.Ports.String()), nil
}

func (ppr *ProtoPortRange) UnmarshalText(b []byte) error {
	s := string(b)
	if s == "" {
		return fmt.Errorf("empty string")
	}
	if s == "*" {
		*ppr = ProtoPortRange{0, PortRange{0, 65535}}
		return nil
	}
	if !strings.Contains(s, ":") {
		s = "*:" + s
	}
	s = strings.ToLower(s)
	i := strings.LastIndex(s, ":")
	host, ports := s[:i], s[i+1:]
	var pr PortRange
	if ports == "*" {
		pr = PortRange{0, 65535}
	} else {
		first, last, dash := ports, ports, strings.Contains(ports, "-")
		if dash {
			first, last, _ = strings.Cut(ports, "-")
		}
		f, err1 := strconv.ParseUint(first, 10, 16)
		l, err2 := strconv.ParseUint(last, 10, 16)
		if err1 != nil || err2 != nil || f == 0 || l < f {
			return fmt.Errorf("bad ports %q", ports)
		}
		pr = PortRange{uint16(f), uint16(l)}
	}
	if host == "" {
		return fmt.Errorf("empty protocol")
	}
	var p Proto
	if host != "*" {
		if err := p.UnmarshalText([]byte(host)); err != nil {
			return err
		}
	}
	*ppr = ProtoPortRange{int(p), pr}
	return nil
}

var signatureTypeNames = []string{"signature-none", "signature-unknown", "signature-v1", "signature-v2"}

type SignatureType int

func (t SignatureType) MarshalText() ([]byte, error) {
	if t >= 0 && int(t) < len(signatureTypeNames) {
		return []byte(signatureTypeNames[t]), nil
	}
	return []byte(fmt.Sprintf("signature-unknown(%d)", int(t))), nil
}

func (t *SignatureType) UnmarshalText(b []byte) error {
	s := string(b)
	for i, n := range signatureTypeNames {
		if n == s && i != 1 {
			*t = SignatureType(i)
			return nil
		}
	}
	*t = 1
	if strings.HasPrefix(s, "signature-unknown(") && strings.HasSuffix(s, ")") {
		if n, err := strconv.Atoi(s[len("signature-unknown(") : len(s)-1]); err == nil {
			*t = SignatureType(n)
		}
	}
	return nil
}

type CapMap map[string][]json.RawMessage

// ---- records ----

type Resolver struct {
	Addr                string       `json:",omitempty"`
	BootstrapResolution []netip.Addr `json:",omitempty"`
	UseWithExitNode     bool         `json:",omitempty"`
}

type NetInfo struct {
	MappingVariesByDestIP OptBool            `json:",omitempty"`
	WorkingIPv6           OptBool            `json:",omitempty"`
	OSHasIPv6             OptBool            `json:",omitempty"`
	WorkingUDP            OptBool            `json:",omitempty"`
	WorkingICMPv4         OptBool            `json:",omitempty"`
	HavePortMap           bool               `json:",omitempty"`
	UPnP                  OptBool            `json:",omitempty"`
	PMP                   OptBool            `json:",omitempty"`
	PCP                   OptBool            `json:",omitempty"`
	PreferredDERP         DERPRegionID       `json:",omitempty"`
	LinkType              string             `json:",omitempty"`
	DERPLatency           map[string]float64 `json:",omitempty"`
	FirewallMode          string             `json:",omitempty"`
}

type Service struct {
	Proto       string
	Port        uint16
	Description string `json:",omitempty"`
}

type Location struct {
	Country     string  `json:",omitempty"`
	CountryCode string  `json:",omitempty"`
	City        string  `json:",omitempty"`
	CityCode    string  `json:",omitempty"`
	Latitude    float64 `json:",omitempty"`
	Longitude   float64 `json:",omitempty"`
	Priority    int     `json:",omitempty"`
}

type TPMInfo struct {
	Manufacturer    string `json:",omitempty"`
	Vendor          string `json:",omitempty"`
	Model           int    `json:",omitempty"`
	FirmwareVersion uint64 `json:",omitempty"`
	SpecRevision    int    `json:",omitempty"`
	FamilyIndicator string `json:",omitempty"`
}

type Hostinfo struct {
	IPNVersion      string         `json:",omitempty"`
	FrontendLogID   string         `json:",omitempty"`
	BackendLogID    string         `json:",omitempty"`
	OS              string         `json:",omitempty"`
	OSVersion       string         `json:",omitempty"`
	Container       OptBool        `json:",omitempty"`
	Env             string         `json:",omitempty"`
	Distro          string         `json:",omitempty"`
	DistroVersion   string         `json:",omitempty"`
	DistroCodeName  string         `json:",omitempty"`
	App             string         `json:",omitempty"`
	Desktop         OptBool        `json:",omitempty"`
	Package         string         `json:",omitempty"`
	DeviceModel     string         `json:",omitempty"`
	PushDeviceToken string         `json:",omitempty"`
	Hostname        string         `json:",omitempty"`
	ShieldsUp       bool           `json:",omitempty"`
	ShareeNode      bool           `json:",omitempty"`
	NoLogsNoSupport bool           `json:",omitempty"`
	RemoteConfig    bool           `json:",omitempty"`
	WireIngress     bool           `json:",omitempty"`
	IngressEnabled  bool           `json:",omitempty"`
	AllowsUpdate    bool           `json:",omitempty"`
	Machine         string         `json:",omitempty"`
	GoArch          string         `json:",omitempty"`
	GoArchVar       string         `json:",omitempty"`
	GoVersion       string         `json:",omitempty"`
	RoutableIPs     []netip.Prefix `json:",omitempty"`
	RequestTags     []string       `json:",omitempty"`
	WoLMACs         []string       `json:",omitempty"`
	Services        []Service      `json:",omitempty"`
	NetInfo         *NetInfo       `json:",omitempty"`
	SSH_HostKeys    []string       `json:"sshHostKeys,omitempty"`
	Cloud           string         `json:",omitempty"`
	Userspace       OptBool        `json:",omitempty"`
	UserspaceRouter OptBool        `json:",omitempty"`
	AppConnector    OptBool        `json:",omitempty"`
	ServicesHash    string         `json:",omitempty"`
	PeerRelay       bool           `json:",omitempty"`
	ExitNodeID      StableNodeID   `json:",omitempty"`
	Location        *Location      `json:",omitempty"`
	TPM             *TPMInfo       `json:",omitempty"`
	StateEncrypted  OptBool        `json:",omitempty"`
}

type Node struct {
	ID                            NodeID
	StableID                      StableNodeID
	Name                          string
	User                          UserID
	Sharer                        UserID `json:",omitempty"`
	Key                           NodePublic
	KeyExpiry                     time.Time
	KeySignature                  []byte `json:",omitempty"`
	Machine                       MachinePublic
	DiscoKey                      DiscoPublic
	Addresses                     []netip.Prefix
	AllowedIPs                    []netip.Prefix
	Endpoints                     []netip.AddrPort `json:",omitempty"`
	LegacyDERPString              string           `json:"DERP,omitempty"`
	HomeDERP                      DERPRegionID     `json:",omitempty"`
	Hostinfo                      *Hostinfo        `json:",omitempty"`
	Created                       time.Time
	Cap                           int             `json:",omitempty"`
	Tags                          []string        `json:",omitempty"`
	PrimaryRoutes                 []netip.Prefix  `json:",omitempty"`
	LastSeen                      *time.Time      `json:",omitempty"`
	Online                        *bool           `json:",omitempty"`
	MachineAuthorized             bool            `json:",omitempty"`
	Capabilities                  []string        `json:",omitempty"`
	CapMap                        CapMap          `json:",omitempty"`
	UnsignedPeerAPIOnly           bool            `json:",omitempty"`
	ComputedName                  string          `json:",omitempty"`
	computedHostIfDifferent       string          //nolint
	ComputedNameWithHost          string          `json:",omitempty"`
	DataPlaneAuditLogID           string          `json:",omitempty"`
	Expired                       bool            `json:",omitempty"`
	SelfNodeV4MasqAddrForThisPeer *netip.Addr     `json:",omitempty"`
	SelfNodeV6MasqAddrForThisPeer *netip.Addr     `json:",omitempty"`
	IsWireGuardOnly               bool            `json:",omitempty"`
	IsJailed                      bool            `json:",omitempty"`
	ExitNodeDNSResolvers          []*Resolver     `json:",omitempty"`
	StableVellnetID               StableVellnetID `json:",omitempty"`
}

type UserProfile struct {
	ID            UserID
	LoginName     string
	DisplayName   string
	ProfilePicURL string   `json:",omitempty"`
	Groups        []string `json:",omitempty"`
}

type User struct {
	ID            UserID
	DisplayName   string
	ProfilePicURL string `json:",omitempty"`
	Created       time.Time
}

type Login struct {
	ID            LoginID
	Provider      string
	LoginName     string
	DisplayName   string
	ProfilePicURL string `json:",omitempty"`
}

type Oauth2Token struct {
	AccessToken  string    `json:"access_token"`
	TokenType    string    `json:"token_type,omitempty"`
	RefreshToken string    `json:"refresh_token,omitempty"`
	Expiry       time.Time `json:"expiry"`
}

type RegisterResponseAuth struct {
	Oauth2Token *Oauth2Token `json:",omitempty"`
	AuthKey     string       `json:",omitempty"`
}

type RegisterRequest struct {
	Version          int
	NodeKey          NodePublic
	OldNodeKey       NodePublic
	NLKey            NLPublic
	Auth             *RegisterResponseAuth `json:",omitempty"`
	Expiry           time.Time
	Followup         string
	Hostinfo         *Hostinfo
	Ephemeral        bool `json:",omitempty"`
	NodeKeySignature []byte
	SignatureType    SignatureType `json:",omitempty"`
	Timestamp        *time.Time    `json:",omitempty"`
	DeviceCert       []byte        `json:",omitempty"`
	Signature        []byte        `json:",omitempty"`
	Vellnet          string        `json:",omitempty"`
}

type RegisterResponse struct {
	User              User
	Login             Login
	NodeKeyExpired    bool
	MachineAuthorized bool
	AuthURL           string
	NodeKeySignature  []byte
	Error             string
}

type OverTLSPublicKeyResponse struct {
	LegacyPublicKey MachinePublic `json:"legacyPublicKey"`
	PublicKey       MachinePublic `json:"publicKey"`
}

type EarlyNoise struct {
	NodeKeyChallenge ChallengePublic `json:"nodeKeyChallenge"`
}

type DERPNode struct {
	Name             string
	RegionID         DERPRegionID
	HostName         string
	CertName         string `json:",omitempty"`
	IPv4             string `json:",omitempty"`
	IPv6             string `json:",omitempty"`
	STUNPort         int    `json:",omitempty"`
	STUNOnly         bool   `json:",omitempty"`
	DERPPort         int    `json:",omitempty"`
	InsecureForTests bool   `json:",omitempty"`
	STUNTestIP       string `json:",omitempty"`
	CanPort80        bool   `json:",omitempty"`
}

type DERPRegion struct {
	RegionID        DERPRegionID
	RegionCode      string
	RegionName      string
	Latitude        float64 `json:",omitempty"`
	Longitude       float64 `json:",omitempty"`
	Avoid           bool    `json:",omitempty"`
	NoMeasureNoHome bool    `json:",omitempty"`
	Nodes           []*DERPNode
}

type DERPHomeParams struct {
	RegionScore map[DERPRegionID]float64 `json:",omitempty"`
}

type DERPMap struct {
	HomeParams         *DERPHomeParams `json:",omitempty"`
	Regions            map[DERPRegionID]*DERPRegion
	OmitDefaultRegions bool `json:"omitDefaultRegions,omitempty"`
}

type DNSRecord struct {
	Name  string
	Type  string `json:",omitempty"`
	Value string
}

type DNSConfig struct {
	Resolvers           []*Resolver            `json:",omitempty"`
	Routes              map[string][]*Resolver `json:",omitempty"`
	FallbackResolvers   []*Resolver            `json:",omitempty"`
	Domains             []string               `json:",omitempty"`
	Proxied             bool                   `json:",omitempty"`
	Nameservers         []netip.Addr           `json:",omitempty"`
	CertDomains         []string               `json:",omitempty"`
	ExtraRecords        []DNSRecord            `json:",omitempty"`
	ExitNodeFilteredSet []string               `json:",omitempty"`
	TempCorpIssue13969  string                 `json:",omitempty"`
}

type NetPortRange struct {
	IP    string
	Bits  *int `json:",omitempty"`
	Ports PortRange
}

type CapGrant struct {
	Dsts   []netip.Prefix
	Caps   []string `json:",omitempty"`
	CapMap CapMap   `json:",omitempty"`
}

type FilterRule struct {
	SrcIPs   []string
	SrcBits  []int          `json:",omitempty"`
	DstPorts []NetPortRange `json:",omitempty"`
	IPProto  []int          `json:",omitempty"`
	CapGrant []CapGrant     `json:",omitempty"`
}

type SSHPrincipal struct {
	Node          StableNodeID `json:"node,omitempty"`
	NodeIP        string       `json:"nodeIP,omitempty"`
	UserLogin     string       `json:"userLogin,omitempty"`
	Any           bool         `json:"any,omitempty"`
	UnusedPubKeys []string     `json:"pubKeys,omitempty"`
}

type SSHRecorderFailureAction struct {
	RejectSessionWithMessage    string `json:",omitempty"`
	TerminateSessionWithMessage string `json:",omitempty"`
	NotifyURL                   string `json:",omitempty"`
}

type SSHAction struct {
	Message                   string                    `json:"message,omitempty"`
	Reject                    bool                      `json:"reject,omitempty"`
	Accept                    bool                      `json:"accept,omitempty"`
	SessionDuration           time.Duration             `json:"sessionDuration,omitempty"`
	AllowAgentForwarding      bool                      `json:"allowAgentForwarding,omitempty"`
	HoldAndDelegate           string                    `json:"holdAndDelegate,omitempty"`
	AllowLocalPortForwarding  bool                      `json:"allowLocalPortForwarding,omitempty"`
	AllowRemotePortForwarding bool                      `json:"allowRemotePortForwarding,omitempty"`
	Recorders                 []netip.AddrPort          `json:"recorders,omitempty"`
	OnRecordingFailure        *SSHRecorderFailureAction `json:"onRecordingFailure,omitempty"`
}

type SSHRule struct {
	RuleExpires *time.Time        `json:"ruleExpires,omitempty"`
	Principals  []*SSHPrincipal   `json:"principals"`
	SSHUsers    map[string]string `json:"sshUsers"`
	Action      *SSHAction        `json:"action"`
	AcceptEnv   []string          `json:"acceptEnv,omitempty"`
}

type SSHPolicy struct {
	Rules []*SSHRule `json:"rules"`
}

type MapRequest struct {
	Version                                  int
	Compress                                 string `json:",omitempty"`
	KeepAlive                                bool   `json:",omitempty"`
	NodeKey                                  NodePublic
	DiscoKey                                 DiscoPublic
	HardwareAttestationKey                   HardwareAttestationPublic
	HardwareAttestationKeySignature          []byte `json:",omitempty"`
	HardwareAttestationKeySignatureTimestamp time.Time
	Stream                                   bool `json:",omitempty"`
	Hostinfo                                 *Hostinfo
	MapSessionHandle                         string           `json:",omitempty"`
	MapSessionSeq                            int64            `json:",omitempty"`
	Endpoints                                []netip.AddrPort `json:",omitempty"`
	EndpointTypes                            []int            `json:",omitempty"`
	VKAHead                                  string           `json:",omitempty"`
	ReadOnly                                 bool             `json:",omitempty"`
	OmitPeers                                bool             `json:",omitempty"`
	DebugFlags                               []string         `json:",omitempty"`
	ConnectionHandleForTest                  string           `json:",omitempty"`
}

type PeerChange struct {
	NodeID       NodeID
	DERPRegion   DERPRegionID     `json:",omitempty"`
	Cap          int              `json:",omitempty"`
	CapMap       CapMap           `json:",omitempty"`
	Endpoints    []netip.AddrPort `json:",omitempty"`
	Key          *NodePublic      `json:",omitempty"`
	KeySignature []byte           `json:",omitempty"`
	DiscoKey     *DiscoPublic     `json:",omitempty"`
	Online       *bool            `json:",omitempty"`
	LastSeen     *time.Time       `json:",omitempty"`
	KeyExpiry    *time.Time       `json:",omitempty"`
}

type Debug struct {
	SleepSeconds   float64 `json:",omitempty"`
	DisableLogVell bool    `json:",omitempty"`
	Exit           *int    `json:",omitempty"`
}

type ControlIPCandidate struct {
	IP                netip.Addr
	ACEHost           string  `json:",omitempty"`
	DialStartDelaySec float64 `json:",omitempty"`
	DialTimeoutSec    float64 `json:",omitempty"`
	Priority          int     `json:",omitempty"`
}

type ControlDialPlan struct {
	Candidates []ControlIPCandidate
}

type ClientVersion struct {
	RunningLatest        bool   `json:",omitempty"`
	LatestVersion        string `json:",omitempty"`
	UrgentSecurityUpdate bool   `json:",omitempty"`
	Notify               bool   `json:",omitempty"`
	NotifyURL            string `json:",omitempty"`
	NotifyText           string `json:",omitempty"`
}

type PingRequest struct {
	URL        string
	URLIsNoise bool   `json:",omitempty"`
	Log        bool   `json:",omitempty"`
	Types      string `json:",omitempty"`
	IP         netip.Addr
	Payload    []byte `json:",omitempty"`
}

type PingResponse struct {
	Type           string
	IP             string       `json:",omitempty"`
	NodeIP         string       `json:",omitempty"`
	NodeName       string       `json:",omitempty"`
	Err            string       `json:",omitempty"`
	LatencySeconds float64      `json:",omitempty"`
	Endpoint       string       `json:",omitempty"`
	PeerRelay      string       `json:",omitempty"`
	DERPRegionID   DERPRegionID `json:",omitempty"`
	DERPRegionCode string       `json:",omitempty"`
	PeerAPIPort    uint16       `json:",omitempty"`
	IsLocalIP      bool         `json:",omitempty"`
}

type DisplayMessageAction struct {
	URL   string
	Label string
}

type DisplayMessage struct {
	Title               string
	Text                string
	Severity            string
	ImpactsConnectivity bool                  `json:",omitempty"`
	PrimaryAction       *DisplayMessageAction `json:",omitempty"`
}

type VKAInfo struct {
	Head     string `json:",omitempty"`
	Disabled bool   `json:",omitempty"`
}

type MapResponse struct {
	MapSessionHandle            string                     `json:",omitempty"`
	Seq                         int64                      `json:",omitempty"`
	KeepAlive                   bool                       `json:",omitempty"`
	PingRequest                 *PingRequest               `json:",omitempty"`
	PopBrowserURL               string                     `json:",omitempty"`
	Node                        *Node                      `json:",omitempty"`
	DERPMap                     *DERPMap                   `json:",omitempty"`
	Peers                       []*Node                    `json:",omitempty"`
	PeersChanged                []*Node                    `json:",omitempty"`
	PeersRemoved                []NodeID                   `json:",omitempty"`
	PeersChangedPatch           []*PeerChange              `json:",omitempty"`
	PeerSeenChange              map[NodeID]bool            `json:",omitempty"`
	OnlineChange                map[NodeID]bool            `json:",omitempty"`
	DNSConfig                   *DNSConfig                 `json:",omitempty"`
	Domain                      string                     `json:",omitempty"`
	CollectServices             OptBool                    `json:",omitempty"`
	PacketFilter                []FilterRule               `json:",omitempty"`
	PacketFilters               map[string][]FilterRule    `json:",omitempty"`
	UserProfiles                []UserProfile              `json:",omitempty"`
	Health                      []string                   `json:",omitempty"`
	DisplayMessages             map[string]*DisplayMessage `json:",omitempty"`
	SSHPolicy                   *SSHPolicy                 `json:",omitempty"`
	ControlTime                 *time.Time                 `json:",omitempty"`
	VKAInfo                     *VKAInfo                   `json:",omitempty"`
	DomainDataPlaneAuditLogID   string                     `json:",omitempty"`
	Debug                       *Debug                     `json:",omitempty"`
	ControlDialPlan             *ControlDialPlan           `json:",omitempty"`
	ClientVersion               *ClientVersion             `json:",omitempty"`
	DeprecatedDefaultAutoUpdate OptBool                    `json:"DefaultAutoUpdate,omitempty"`
}

type VIPService struct {
	Name   string
	Ports  []ProtoPortRange
	Active bool
}

type ServiceAction struct {
	Type        string
	Port        uint16
	DisplayName string `json:",omitempty"`
	Attributes  map[string]json.RawMessage
}

type ServiceDetails struct {
	Name        string
	DisplayName string           `json:",omitempty"`
	Addrs       []netip.Addr     `json:",omitempty"`
	Ports       []ProtoPortRange `json:",omitempty"`
	Actions     []ServiceAction
}

type VKAInitBeginRequest struct {
	Version    int
	NodeKey    NodePublic
	GenesisAUM []byte
}

type VKASignInfo struct {
	NodeID         NodeID
	NodePublic     NodePublic
	RotationPubkey []byte
}

type VKAInitBeginResponse struct {
	NeedSignatures []VKASignInfo
}

type VKAInitFinishRequest struct {
	Version            int
	NodeKey            NodePublic
	Signatures         map[NodeID][]byte
	SupportDisablement []byte `json:",omitempty"`
}

type VKABootstrapResponse struct {
	GenesisAUM        []byte `json:",omitempty"`
	DisablementSecret []byte `json:",omitempty"`
}

type VKASyncOfferRequest struct {
	Version   int
	NodeKey   NodePublic
	Head      string
	Ancestors []string
}

type VKASyncOfferResponse struct {
	Head        string
	Ancestors   []string
	MissingAUMs [][]byte
}

type VKASyncSendRequest struct {
	Version     int
	NodeKey     NodePublic
	Head        string
	MissingAUMs [][]byte
	Interactive bool
}

type VKADisableRequest struct {
	Version           int
	NodeKey           NodePublic
	Head              string
	DisablementSecret []byte
}

type VKASignaturesUsingKeyResponse struct {
	Signatures [][]byte
}

type TokenRequest struct {
	CapVersion int
	NodeKey    NodePublic
	Audience   string
}

type SetDNSRequest struct {
	Version int
	NodeKey NodePublic
	Name    string
	Type    string
	Value   string
}

type SetDeviceAttributesRequest struct {
	Version int
	NodeKey NodePublic
	Update  map[string]any
}

type WebClientAuthResponse struct {
	ID       string `json:",omitempty"`
	URL      string `json:",omitempty"`
	Complete bool   `json:",omitempty"`
}

type C2NDebugNetmapRequest struct {
	Candidate  *MapResponse `json:"candidate,omitempty"`
	OmitFields []string     `json:"omitFields"`
}

type C2NDebugNetmapResponse struct {
	Current   json.RawMessage `json:"current"`
	Candidate json.RawMessage `json:"candidate,omitempty"`
}

type C2NTLSCertInfo struct {
	Valid     bool   `json:",omitempty"`
	Error     string `json:",omitempty"`
	Missing   bool   `json:",omitempty"`
	Expired   bool   `json:",omitempty"`
	NotBefore string `json:",omitempty"`
	NotAfter  string `json:",omitempty"`
}

type C2NVIPServicesResponse struct {
	VIPServices  []*VIPService `json:",omitempty"`
	ServicesHash string
}

type NetlogNode struct {
	NodeID    StableNodeID `json:"nodeId"`
	Name      string       `json:"name,omitempty"`
	Addresses []netip.Addr `json:"addresses,omitempty"`
	OS        string       `json:"os,omitempty"`
	User      string       `json:"user,omitempty"`
	Tags      []string     `json:"tags,omitempty"`
}

type Connection struct {
	Proto Proto          `json:"proto,omitempty"`
	Src   netip.AddrPort `json:"src"`
	Dst   netip.AddrPort `json:"dst"`
}

type Counts struct {
	TxPackets uint64 `json:"txPkts,omitempty"`
	TxBytes   uint64 `json:"txBytes,omitempty"`
	RxPackets uint64 `json:"rxPkts,omitempty"`
	RxBytes   uint64 `json:"rxBytes,omitempty"`
}

type ConnectionCounts struct {
	Connection
	Counts
}

type NetlogMessage struct {
	NodeID          StableNodeID       `json:"nodeId"`
	Start           time.Time          `json:"start"`
	End             time.Time          `json:"end"`
	SrcNode         NetlogNode         `json:"srcNode"`
	DstNodes        []NetlogNode       `json:"dstNodes,omitempty"`
	VirtualTraffic  []ConnectionCounts `json:"virtualTraffic,omitempty"`
	SubnetTraffic   []ConnectionCounts `json:"subnetTraffic,omitempty"`
	ExitTraffic     []ConnectionCounts `json:"exitTraffic,omitempty"`
	PhysicalTraffic []ConnectionCounts `json:"physicalTraffic,omitempty"`
}

type WhoIsResponse struct {
	Node        *Node
	UserProfile *UserProfile
	CapMap      CapMap
}

type DNSOSConfig struct {
	Nameservers   []string
	SearchDomains []string
	MatchDomains  []string
}

type DNSQueryResponse struct {
	Bytes     []byte
	Resolvers []*Resolver
}

type ExitNodeSuggestionResponse struct {
	ID       StableNodeID
	Name     string
	Location *Location `json:",omitempty"`
}

type OptionalFeatures struct {
	Features map[string]bool
	Disabled []string `json:",omitempty"`
}

// ---- the generator ----

// Kinds written with one tab per level, as the preferences' ToBytes writes them.
var indented = map[string]bool{}

var kinds = map[string]func() any{
	"node":                   func() any { return new(Node) },
	"hostinfo":               func() any { return new(Hostinfo) },
	"userprofile":            func() any { return new(UserProfile) },
	"registerrequest":        func() any { return new(RegisterRequest) },
	"registerresponse":       func() any { return new(RegisterResponse) },
	"overtlspublickey":       func() any { return new(OverTLSPublicKeyResponse) },
	"earlynoise":             func() any { return new(EarlyNoise) },
	"maprequest":             func() any { return new(MapRequest) },
	"mapresponse":            func() any { return new(MapResponse) },
	"pingresponse":           func() any { return new(PingResponse) },
	"derpmap":                func() any { return new(DERPMap) },
	"dnsconfig":              func() any { return new(DNSConfig) },
	"filterrules":            func() any { return new([]FilterRule) },
	"sshpolicy":              func() any { return new(SSHPolicy) },
	"vipservices":            func() any { return new(C2NVIPServicesResponse) },
	"servicedetails":         func() any { return new(ServiceDetails) },
	"vkainitbegin":           func() any { return new(VKAInitBeginRequest) },
	"vkainitbeginresponse":   func() any { return new(VKAInitBeginResponse) },
	"vkainitfinish":          func() any { return new(VKAInitFinishRequest) },
	"vkabootstrapresponse":   func() any { return new(VKABootstrapResponse) },
	"vkasyncoffer":           func() any { return new(VKASyncOfferRequest) },
	"vkasyncofferresponse":   func() any { return new(VKASyncOfferResponse) },
	"vkasyncsend":            func() any { return new(VKASyncSendRequest) },
	"vkadisable":             func() any { return new(VKADisableRequest) },
	"vkasigsresponse":        func() any { return new(VKASignaturesUsingKeyResponse) },
	"tokenrequest":           func() any { return new(TokenRequest) },
	"setdnsrequest":          func() any { return new(SetDNSRequest) },
	"setdeviceattrs":         func() any { return new(SetDeviceAttributesRequest) },
	"webclientauth":          func() any { return new(WebClientAuthResponse) },
	"c2ndebugnetmaprequest":  func() any { return new(C2NDebugNetmapRequest) },
	"c2ndebugnetmapresponse": func() any { return new(C2NDebugNetmapResponse) },
	"c2ntlscertinfo":         func() any { return new(C2NTLSCertInfo) },
	"netlogmessage":          func() any { return new(NetlogMessage) },
	"whois":                  func() any { return new(WhoIsResponse) },
	"dnsosconfig":            func() any { return new(DNSOSConfig) },
	"dnsqueryresponse":       func() any { return new(DNSQueryResponse) },
	"exitnodesuggestion":     func() any { return new(ExitNodeSuggestionResponse) },
	"optionalfeatures":       func() any { return new(OptionalFeatures) },
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: vellcfggolden <testdata dir>")
		os.Exit(2)
	}
	dir := os.Args[1]
	ins, err := filepath.Glob(filepath.Join(dir, "in", "*.json"))
	if err != nil {
		panic(err)
	}
	sort.Strings(ins)
	for _, in := range ins {
		name := filepath.Base(in)
		kind, _, _ := strings.Cut(strings.TrimSuffix(name, ".json"), "_")
		mk, ok := kinds[kind]
		if !ok {
			panic("no record for " + name)
		}
		data, err := os.ReadFile(in)
		if err != nil {
			panic(err)
		}
		v := mk()
		dec := json.NewDecoder(bytes.NewReader(data))
		if err := dec.Decode(v); err != nil {
			panic(fmt.Sprintf("%s: %v", name, err))
		}
		var out []byte
		if indented[kind] {
			out, err = json.MarshalIndent(v, "", "\t")
		} else {
			out, err = json.Marshal(v)
		}
		if err != nil {
			panic(fmt.Sprintf("%s: %v", name, err))
		}
		out = append(out, '\n')
		if err := os.WriteFile(filepath.Join(dir, name), out, 0o644); err != nil {
			panic(err)
		}
		fmt.Println("wrote", name)
	}
}
