// The node-state records of src/ipn, src/types/persist, src/drive and src/ipn/ipnstate.
package main

import (
	"encoding/json"
	"net/netip"
	"time"
)

type NodePrivate [32]byte

func (k NodePrivate) MarshalText() ([]byte, error)  { return keyText("privkey:", k[:]), nil }
func (k *NodePrivate) UnmarshalText(b []byte) error { return parseKey("privkey:", b, k[:]) }

type NLPrivate [64]byte

func (k NLPrivate) MarshalText() ([]byte, error)  { return keyText("nlpriv:", k[:]), nil }
func (k *NLPrivate) UnmarshalText(b []byte) error { return parseKey("nlpriv:", b, k[:]) }

type Persist struct {
	PrivateNodeKey        NodePrivate
	OldPrivateNodeKey     NodePrivate
	UserProfile           UserProfile
	NetworkLockKey        NLPrivate
	NodeID                StableNodeID
	AttestationKey        json.RawMessage `json:",omitempty"`
	DisallowedVKAStateIDs []string        `json:",omitempty"`
}

type Share struct {
	Name         string `json:"name,omitempty"`
	Path         string `json:"path,omitempty"`
	As           string `json:"who,omitempty"`
	BookmarkData []byte `json:"bookmarkData,omitempty"`
}

type AutoUpdatePrefs struct {
	Check bool
	Apply OptBool
}

type AppConnectorPrefs struct {
	Advertise bool
}

type Prefs struct {
	ControlURL                 string
	RouteAll                   bool
	ExitNodeID                 StableNodeID
	ExitNodeIP                 netip.Addr
	AutoExitNode               string `json:",omitempty"`
	InternalExitNodePrior      StableNodeID
	ExitNodeAllowLANAccess     bool
	CorpDNS                    bool
	RunSSH                     bool
	RunWebClient               bool
	WantRunning                bool
	LoggedOut                  bool
	ShieldsUp                  bool
	AdvertiseTags              []string
	Hostname                   string
	NotepadURLs                bool
	ForceDaemon                bool `json:"ForceDaemon,omitempty"`
	Egg                        bool `json:",omitempty"`
	AdvertiseRoutes            []netip.Prefix
	AdvertiseServices          []string
	Sync                       OptBool
	NoSNAT                     bool
	NoStatefulFiltering        OptBool `json:",omitempty"`
	NetfilterMode              int
	OperatorUser               string `json:",omitempty"`
	ProfileName                string `json:",omitempty"`
	AutoUpdate                 AutoUpdatePrefs
	AppConnector               AppConnectorPrefs
	PostureChecking            bool
	NetfilterKind              string
	RemoteConfig               bool
	DriveShares                []*Share
	RelayServerPort            *uint16          `json:",omitempty"`
	RelayServerStaticEndpoints []netip.AddrPort `json:",omitempty"`
	Persist                    *Persist         `json:"Config"`
}

type AutoUpdatePrefsMask struct {
	CheckSet bool `json:",omitempty"`
	ApplySet bool `json:",omitempty"`
}

type MaskedPrefs struct {
	Prefs
	ControlURLSet                 bool                `json:",omitempty"`
	RouteAllSet                   bool                `json:",omitempty"`
	ExitNodeIDSet                 bool                `json:",omitempty"`
	ExitNodeIPSet                 bool                `json:",omitempty"`
	AutoExitNodeSet               bool                `json:",omitempty"`
	InternalExitNodePriorSet      bool                `json:",omitempty"`
	ExitNodeAllowLANAccessSet     bool                `json:",omitempty"`
	CorpDNSSet                    bool                `json:",omitempty"`
	RunSSHSet                     bool                `json:",omitempty"`
	RunWebClientSet               bool                `json:",omitempty"`
	WantRunningSet                bool                `json:",omitempty"`
	LoggedOutSet                  bool                `json:",omitempty"`
	ShieldsUpSet                  bool                `json:",omitempty"`
	AdvertiseTagsSet              bool                `json:",omitempty"`
	HostnameSet                   bool                `json:",omitempty"`
	NotepadURLsSet                bool                `json:",omitempty"`
	ForceDaemonSet                bool                `json:",omitempty"`
	EggSet                        bool                `json:",omitempty"`
	AdvertiseRoutesSet            bool                `json:",omitempty"`
	AdvertiseServicesSet          bool                `json:",omitempty"`
	SyncSet                       bool                `json:",omitempty"`
	NoSNATSet                     bool                `json:",omitempty"`
	NoStatefulFilteringSet        bool                `json:",omitempty"`
	NetfilterModeSet              bool                `json:",omitempty"`
	OperatorUserSet               bool                `json:",omitempty"`
	ProfileNameSet                bool                `json:",omitempty"`
	AutoUpdateSet                 AutoUpdatePrefsMask // omitted when zero: inputs set a member
	AppConnectorSet               bool                `json:",omitempty"`
	PostureCheckingSet            bool                `json:",omitempty"`
	NetfilterKindSet              bool                `json:",omitempty"`
	RemoteConfigSet               bool                `json:",omitempty"`
	DriveSharesSet                bool                `json:",omitempty"`
	RelayServerPortSet            bool                `json:",omitempty"`
	RelayServerStaticEndpointsSet bool                `json:",omitempty"`
}

type Options struct {
	FrontendLogID string
	UpdatePrefs   *Prefs
	AuthKey       string
}

type NetworkProfile struct {
	QuillDNSName string
	DomainName   string
	DisplayName  string
}

type LoginProfile struct {
	ID             string
	Name           string
	NetworkProfile NetworkProfile
	Key            string
	UserProfile    UserProfile
	NodeID         StableNodeID
	LocalUserID    string
	ControlURL     string
	Created        time.Time // omitted when zero: inputs set it
}

type TCPPortHandler struct {
	HTTPS         bool   `json:",omitempty"`
	HTTP          bool   `json:",omitempty"`
	TCPForward    string `json:",omitempty"`
	TerminateTLS  string `json:",omitempty"`
	ProxyProtocol int    `json:",omitempty"`
}

type HTTPHandler struct {
	Path          string   `json:",omitempty"`
	Proxy         string   `json:",omitempty"`
	Text          string   `json:",omitempty"`
	AcceptAppCaps []string `json:",omitempty"`
	Redirect      string   `json:",omitempty"`
}

type WebServerConfig struct {
	Handlers map[string]*HTTPHandler
}

type ServiceConfig struct {
	TCP map[uint16]*TCPPortHandler  `json:",omitempty"`
	Web map[string]*WebServerConfig `json:",omitempty"`
	Tun bool                        `json:",omitempty"`
}

type ServeConfig struct {
	TCP          map[uint16]*TCPPortHandler  `json:",omitempty"`
	Web          map[string]*WebServerConfig `json:",omitempty"`
	Services     map[string]*ServiceConfig   `json:",omitempty"`
	AllowIngrail map[string]bool             `json:",omitempty"`
	Foreground   map[string]*ServeConfig     `json:",omitempty"`
	ETag         string                      `json:"-"`
}

type PeerStatusLite struct {
	NodeKey       NodePublic
	TxBytes       int64
	RxBytes       int64
	LastHandshake time.Time
}

type EngineStatus struct {
	RBytes    int64
	WBytes    int64
	NumLive   int
	LiveDERPs int
	LivePeers map[NodePublic]PeerStatusLite
}

type PeerStatus struct {
	ID                  StableNodeID
	NodeID              NodeID
	PublicKey           NodePublic
	HostName            string
	DNSName             string
	OS                  string
	UserID              UserID
	AltSharerUserID     UserID `json:",omitempty"`
	CorvaneIPs          []netip.Addr
	AllowedIPs          []netip.Prefix `json:",omitempty"`
	Tags                []string       `json:",omitempty"`
	PrimaryRoutes       []netip.Prefix `json:",omitempty"`
	Addrs               []string
	CurAddr             string
	Relay               string
	PeerRelay           string
	RxBytes             int64
	TxBytes             int64
	Created             time.Time
	LastWrite           time.Time
	LastSeen            time.Time
	LastHandshake       time.Time
	Online              bool
	ExitNode            bool
	ExitNodeOption      bool
	Active              bool
	PeerAPIURL          []string
	VelldropTarget      int
	NoFileSharingReason string
	Capabilities        []string `json:",omitempty"`
	CapMap              CapMap   `json:",omitempty"`
	SSH_HostKeys        []string `json:"sshHostKeys,omitempty"`
	ShareeNode          bool     `json:",omitempty"`
	InNetworkMap        bool
	InMagicSock         bool
	InEngine            bool
	Expired             bool       `json:",omitempty"`
	KeyExpiry           *time.Time `json:",omitempty"`
	Location            *Location  `json:",omitempty"`
}

type ExitNodeStatus struct {
	ID         StableNodeID
	Online     bool
	CorvaneIPs []netip.Prefix
}

type VellnetStatus struct {
	Name            string
	StableID        StableVellnetID
	QuillDNSSuffix  string
	QuillDNSEnabled bool
}

type Status struct {
	Version        string
	TUN            bool
	BackendState   string
	HaveNodeKey    bool `json:",omitempty"`
	AuthURL        string
	CorvaneIPs     []netip.Addr
	Self           *PeerStatus
	ExitNodeStatus *ExitNodeStatus `json:",omitempty"`
	Health         []string
	QuillDNSSuffix string
	CurrentVellnet *VellnetStatus
	CertDomains    []string
	ExtraRecords   []DNSRecord
	Peer           map[NodePublic]*PeerStatus
	User           map[UserID]UserProfile
	ClientVersion  *ClientVersion
}

type EmptyMessage struct{}

type PeerState struct {
	PeerWireGuardState   string
	PeerWireGuardStateAt time.Time
}

type PartialFile struct {
	Name         string
	Started      time.Time
	DeclaredSize int64
	Received     int64
	PartialPath  string `json:",omitempty"`
	FinalPath    string `json:",omitempty"`
	Done         bool   `json:",omitempty"`
}

type OutgoingFile struct {
	ID           string       `json:",omitempty"`
	PeerID       StableNodeID `json:",omitempty"`
	Name         string       `json:",omitempty"`
	Started      time.Time
	DeclaredSize int64
	Sent         int64
	Finished     bool
	Succeeded    bool
}

type Notify struct {
	Version           string
	SessionID         string `json:",omitempty"`
	ErrMessage        *string
	LoginFinished     *EmptyMessage
	State             *int
	Prefs             *Prefs
	SelfChange        *Node                      `json:",omitempty"`
	InitialStatus     *Status                    `json:",omitempty"`
	PeerChangedPatch  []*PeerChange              `json:",omitempty"`
	PeersChanged      []*Node                    `json:",omitempty"`
	PeersRemoved      []NodeID                   `json:",omitempty"`
	UserProfiles      map[UserID]UserProfile     `json:",omitempty"`
	PeerState         map[StableNodeID]PeerState `json:",omitempty"`
	Engine            *EngineStatus
	BrowseToURL       *string
	FilesWaiting      *EmptyMessage   `json:",omitempty"`
	IncomingFiles     []PartialFile   `json:",omitempty"`
	OutgoingFiles     []*OutgoingFile `json:",omitempty"`
	LocalTCPPort      *uint16         `json:",omitempty"`
	ClientVersion     *ClientVersion  `json:",omitempty"`
	DriveShares       []*Share
	Health            json.RawMessage `json:",omitempty"`
	SuggestedExitNode *StableNodeID   `json:",omitempty"`
	Policy            json.RawMessage `json:",omitempty"`
}

func init() {
	for name, mk := range map[string]func() any{
		"prefs":        func() any { return new(Prefs) },
		"prefsbytes":   func() any { return new(Prefs) },
		"maskedprefs":  func() any { return new(MaskedPrefs) },
		"options":      func() any { return new(Options) },
		"loginprofile": func() any { return new(LoginProfile) },
		"share":        func() any { return new(Share) },
		"serveconfig":  func() any { return new(ServeConfig) },
		"persist":      func() any { return new(Persist) },
		"enginestatus": func() any { return new(EngineStatus) },
		"status":       func() any { return new(Status) },
		"notify":       func() any { return new(Notify) },
	} {
		kinds[name] = mk
	}
	indented["prefsbytes"] = true
}
