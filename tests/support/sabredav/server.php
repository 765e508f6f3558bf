<?php
// A SabreDAV 1.8 server for one test, run by `php -S 127.0.0.1:PORT server.php` with
// MORVANE_SABRE_DIR naming the test's folder: CardDAV, CalDAV and ACL over a SQLite file
// made from Debian's example tables, one user whose password is the folder's "password"
// file. The folder's "options.json" is read at every request, so that a test changes the
// server between two passes:
//   "readOnly": [paths]  collections where writing is refused as the ACL plugin refuses it
//   "etags": false       the address books' cards are given as streams, for which SabreDAV
//                        computes no ETag, and their PUTs answer none (as a backend that
//                        does not keep the text byte for byte does)
//   "sync": true         the collections give sync tokens and answer the sync-collection
//                        REPORT (RFC 6578), as SabreDAV 2 and later do with their Sync plugin
//                        and the change tables of their PDO backends; Debian's 1.8 has
//                        neither, so this server adds both, to the same schema and answers

date_default_timezone_set('UTC');
require_once 'Sabre/autoload.php';

$dir = getenv('MORVANE_SABRE_DIR');
$options = json_decode(@file_get_contents($dir . '/options.json') ?: '{}', true) ?: [];

// Faults become answers of 500 that name them, as Debian's example has it; PHP 8's notices
// that 1.8's code is old are not faults.
function morvane_error_handler($errno, $errstr, $errfile, $errline)
{
    if ($errno & (E_DEPRECATED | E_USER_DEPRECATED))
        return true;
    throw new ErrorException($errstr, 0, $errno, $errfile, $errline);
}
set_error_handler('morvane_error_handler');

class MorvaneAuth extends \Sabre\DAV\Auth\Backend\AbstractBasic
{
    private $password;

    public function __construct($password)
    {
        $this->password = $password;
    }

    protected function validateUserPass($username, $password)
    {
        return $username === 'alice' && hash_equals($this->password, $password);
    }
}

// Every change of a card or a calendar object is written in the change tables of SabreDAV 2
// and later (addressbookchanges, calendarchanges: the URI, the collection's token before the
// change, and 1 added, 2 modified, 3 deleted), the token being 1.8's ctag, which every change
// already increments.
function morvane_record_change(\PDO $pdo, $kind, $collectionId, $uri, $operation)
{
    $table = $kind === 'card' ? 'addressbooks' : 'calendars';
    $changes = $kind === 'card' ? 'addressbookchanges' : 'calendarchanges';
    $column = $kind === 'card' ? 'addressbookid' : 'calendarid';
    $insert = $pdo->prepare("INSERT INTO $changes (uri, synctoken, $column, operation) "
                            . "SELECT ?, ctag - 1, id, ? FROM $table WHERE id = ?");
    $insert->execute([$uri, $operation, $collectionId]);
}

// What changed in a collection since `token`, as SabreDAV's PDO backends give it: null for a
// collection that does not exist; without a token, every member as added. A token older
// than the oldest change kept, or newer than the collection's, lists what the table holds
// between it and now, as SabreDAV does: no server can tell such a token from a good one.
function morvane_changes(\PDO $pdo, $kind, $collectionId, $token)
{
    $table = $kind === 'card' ? 'addressbooks' : 'calendars';
    $changes = $kind === 'card' ? 'addressbookchanges' : 'calendarchanges';
    $members = $kind === 'card' ? 'cards' : 'calendarobjects';
    $column = $kind === 'card' ? 'addressbookid' : 'calendarid';
    $current = $pdo->prepare("SELECT ctag FROM $table WHERE id = ?");
    $current->execute([$collectionId]);
    $now = $current->fetchColumn();
    if ($now === false)
        return null;
    $result = ['syncToken' => (int)$now, 'added' => [], 'modified' => [], 'deleted' => []];
    if ($token === null || $token === '') {
        $all = $pdo->prepare("SELECT uri FROM $members WHERE $column = ?");
        $all->execute([$collectionId]);
        $result['added'] = $all->fetchAll(\PDO::FETCH_COLUMN);
        return $result;
    }
    $since = $pdo->prepare("SELECT uri, operation FROM $changes WHERE synctoken >= ? AND "
                           . "synctoken < ? AND $column = ? ORDER BY synctoken");
    $since->execute([$token, $now, $collectionId]);
    $last = [];
    foreach ($since->fetchAll(\PDO::FETCH_ASSOC) as $row)
        $last[$row['uri']] = (int)$row['operation'];
    foreach ($last as $uri => $operation)
        $result[[1 => 'added', 2 => 'modified', 3 => 'deleted'][$operation]][] = $uri;
    return $result;
}

class ChangedCards extends \Sabre\CardDAV\Backend\PDO
{
    private $record;

    public function __construct(\PDO $pdo, $record)
    {
        parent::__construct($pdo);
        $this->record = $record;
    }

    public function createCard($addressBookId, $cardUri, $cardData)
    {
        $etag = parent::createCard($addressBookId, $cardUri, $cardData);
        if ($this->record)
            morvane_record_change($this->pdo, 'card', $addressBookId, $cardUri, 1);
        return $etag;
    }

    public function updateCard($addressBookId, $cardUri, $cardData)
    {
        $etag = parent::updateCard($addressBookId, $cardUri, $cardData);
        if ($this->record)
            morvane_record_change($this->pdo, 'card', $addressBookId, $cardUri, 2);
        return $etag;
    }

    public function deleteCard($addressBookId, $cardUri)
    {
        $deleted = parent::deleteCard($addressBookId, $cardUri);
        if ($this->record)
            morvane_record_change($this->pdo, 'card', $addressBookId, $cardUri, 3);
        return $deleted;
    }
}

class ChangedCalendars extends \Sabre\CalDAV\Backend\PDO
{
    private $record;

    public function __construct(\PDO $pdo, $record)
    {
        parent::__construct($pdo);
        $this->record = $record;
    }

    public function createCalendarObject($calendarId, $objectUri, $calendarData)
    {
        $etag = parent::createCalendarObject($calendarId, $objectUri, $calendarData);
        if ($this->record)
            morvane_record_change($this->pdo, 'calendar', $calendarId, $objectUri, 1);
        return $etag;
    }

    public function updateCalendarObject($calendarId, $objectUri, $calendarData)
    {
        $etag = parent::updateCalendarObject($calendarId, $objectUri, $calendarData);
        if ($this->record)
            morvane_record_change($this->pdo, 'calendar', $calendarId, $objectUri, 2);
        return $etag;
    }

    public function deleteCalendarObject($calendarId, $objectUri)
    {
        parent::deleteCalendarObject($calendarId, $objectUri);
        if ($this->record)
            morvane_record_change($this->pdo, 'calendar', $calendarId, $objectUri, 3);
    }
}

// An unknown token is refused as RFC 6578 has it: 403 with the DAV:valid-sync-token
// precondition.
class InvalidSyncToken extends \Sabre\DAV\Exception\Forbidden
{
    public function serialize(\Sabre\DAV\Server $server, \DOMElement $errorNode)
    {
        $errorNode->appendChild($errorNode->ownerDocument->createElementNS('DAV:',
                                                                           'd:valid-sync-token'));
    }
}

// The sync-collection REPORT on the address books and calendars, and their DAV:sync-token
// property, with SabreDAV's tokens: its prefix and the collection's number.
class SyncCollections extends \Sabre\DAV\ServerPlugin
{
    const PREFIX = 'http://sabre.io/ns/sync/';
    private $pdo;
    private $server;

    public function __construct(\PDO $pdo)
    {
        $this->pdo = $pdo;
    }

    public function initialize(\Sabre\DAV\Server $server)
    {
        $this->server = $server;
        $server->subscribeEvent('report', [$this, 'report']);
        $server->subscribeEvent('beforeGetProperties', [$this, 'beforeGetProperties']);
    }

    // The kind and id of the collection at `path`, or null.
    private function collection($path)
    {
        $node = $this->server->tree->getNodeForPath($path);
        $parts = explode('/', trim($path, '/'));
        if (count($parts) !== 3)
            return null;
        if ($node instanceof \Sabre\CardDAV\IAddressBook)
            $kind = 'card';
        else if ($node instanceof \Sabre\CalDAV\ICalendar)
            $kind = 'calendar';
        else
            return null;
        $table = $kind === 'card' ? 'addressbooks' : 'calendars';
        $find = $this->pdo->prepare("SELECT id FROM $table WHERE principaluri = ? AND uri = ?");
        $find->execute(['principals/' . $parts[1], $parts[2]]);
        $id = $find->fetchColumn();
        return $id === false ? null : [$kind, $id];
    }

    public function getSupportedReportSet($uri)
    {
        return $this->collection($uri) ? ['{DAV:}sync-collection'] : [];
    }

    public function beforeGetProperties($path, \Sabre\DAV\INode $node, array &$requested,
                                        array &$returned)
    {
        $at = array_search('{DAV:}sync-token', $requested);
        if ($at === false || !($found = $this->collection($path)))
            return;
        $changes = morvane_changes($this->pdo, $found[0], $found[1], null);
        unset($requested[$at]);
        $returned[200]['{DAV:}sync-token'] = self::PREFIX . $changes['syncToken'];
    }

    public function report($reportName, $dom, $uri)
    {
        if ($reportName !== '{DAV:}sync-collection')
            return;
        $found = $this->collection($uri);
        if (!$found)
            throw new \Sabre\DAV\Exception\ReportNotSupported(
                'The {DAV:}sync-collection REPORT is not supported on this url.');
        $token = null;
        foreach ($dom->getElementsByTagNameNS('urn:DAV', 'sync-token') as $element)
            $token = trim($element->textContent);
        if ($token !== null && $token !== '') {
            if (strpos($token, self::PREFIX) !== 0)
                throw new InvalidSyncToken('Invalid or unknown sync token');
            $token = substr($token, strlen(self::PREFIX));
        }
        $changes = morvane_changes($this->pdo, $found[0], $found[1], $token);
        if ($changes === null)
            throw new InvalidSyncToken('Invalid or unknown sync token');
        $properties = array_keys(\Sabre\DAV\XMLUtil::parseProperties($dom->firstChild));

        $xml = new \DOMDocument('1.0', 'utf-8');
        $multistatus = $xml->createElement('d:multistatus');
        $xml->appendChild($multistatus);
        foreach ($this->server->xmlNamespaces as $namespace => $prefix)
            $multistatus->setAttribute('xmlns:' . $prefix, $namespace);
        $base = rtrim($uri, '/');
        foreach (array_merge($changes['added'], $changes['modified']) as $member) {
            list($entry) = $this->server->getPropertiesForPath($base . '/' . $member, $properties);
            $href = $entry['href'];
            unset($entry['href']);
            (new \Sabre\DAV\Property\Response($href, $entry))->serialize($this->server,
                                                                            $multistatus);
        }
        foreach ($changes['deleted'] as $member) {
            $response = $xml->createElement('d:response');
            $response->appendChild($xml->createElement(
                'd:href', $this->server->getBaseUri() . $base . '/' . rawurlencode($member)));
            $response->appendChild($xml->createElement('d:status', 'HTTP/1.1 404 Not Found'));
            $multistatus->appendChild($response);
        }
        $multistatus->appendChild($xml->createElement('d:sync-token',
                                                      self::PREFIX . $changes['syncToken']));
        $this->server->httpResponse->sendStatus(207);
        $this->server->httpResponse->setHeader('Content-Type', 'application/xml; charset=utf-8');
        $this->server->httpResponse->sendBody($xml->saveXML());
        return false;
    }
}

// Cards as streams: SabreDAV then keeps no ETag for them (Sabre\CardDAV\Card::getETag).
class CardsWithoutEtags extends ChangedCards
{
    private static function asStream(array $card)
    {
        if (isset($card['carddata']) && is_string($card['carddata'])) {
            $card['size'] = strlen($card['carddata']);
            $stream = fopen('php://memory', 'r+');
            fwrite($stream, $card['carddata']);
            rewind($stream);
            $card['carddata'] = $stream;
        }
        return $card;
    }

    public function getCards($addressbookId)
    {
        return array_map([self::class, 'asStream'], parent::getCards($addressbookId));
    }

    public function getCard($addressBookId, $cardUri)
    {
        $card = parent::getCard($addressBookId, $cardUri);
        return $card === false ? false : self::asStream($card);
    }

    public function createCard($addressBookId, $cardUri, $cardData)
    {
        parent::createCard($addressBookId, $cardUri, $cardData);
        return null;
    }

    public function updateCard($addressBookId, $cardUri, $cardData)
    {
        parent::updateCard($addressBookId, $cardUri, $cardData);
        return null;
    }
}

// A collection shared with the user to read only: writing in it is refused with the answer
// SabreDAV's ACL plugin gives for a privilege not granted (403, DAV:need-privileges).
class ReadOnlyCollections extends \Sabre\DAV\ServerPlugin
{
    private $paths;
    private $server;

    public function __construct(array $paths)
    {
        $this->paths = array_map(function ($path) {
            return trim($path, '/');
        }, $paths);
    }

    public function initialize(\Sabre\DAV\Server $server)
    {
        $this->server = $server;
        // After authentication (10), before the ACL plugin's own checks (20).
        $server->subscribeEvent('beforeMethod', [$this, 'beforeMethod'], 15);
    }

    public function beforeMethod($method, $uri)
    {
        $privileges = [
            'PUT' => '{DAV:}write-content',
            'DELETE' => '{DAV:}unbind',
            'PROPPATCH' => '{DAV:}write-properties',
            'MOVE' => '{DAV:}unbind',
        ];
        if (!isset($privileges[$method]))
            return;
        $uri = trim($uri, '/');
        foreach ($this->paths as $path) {
            if ($uri === $path || strpos($uri, $path . '/') === 0) {
                $privilege = $privileges[$method];
                if ($method === 'PUT' && !$this->server->tree->nodeExists($uri))
                    $privilege = '{DAV:}bind';
                throw new \Sabre\DAVACL\Exception\NeedPrivileges($uri, [$privilege]);
            }
        }
    }
}

$fresh = !file_exists($dir . '/db.sqlite');
$pdo = new \PDO('sqlite:' . $dir . '/db.sqlite');
$pdo->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
if ($fresh) {
    // The first request makes the tables of Debian's examples, and the user's principal.
    $pdo->beginTransaction();
    foreach (['principals', 'addressbooks', 'calendars', 'locks'] as $part) {
        $sql = file_get_contents("/usr/share/doc/php-sabre-dav/examples/sql/sqlite.$part.sql");
        $sql = preg_replace('/^\s*(BEGIN TRANSACTION|COMMIT);/mi', '', $sql);
        $sql = preg_replace('/^INSERT INTO principals .*$/m', '', $sql);
        $pdo->exec($sql);
    }
    $insert = $pdo->prepare('INSERT INTO principals (uri, email, displayname) VALUES (?, ?, ?)');
    $insert->execute(['principals/alice', 'alice@example.org', 'Alice']);
    $insert->execute(['principals/alice/calendar-proxy-read', null, null]);
    $insert->execute(['principals/alice/calendar-proxy-write', null, null]);
    // SabreDAV 2's change tables, for the servers that give sync tokens.
    $pdo->exec('CREATE TABLE addressbookchanges (id integer primary key asc, uri text, '
               . 'synctoken integer, addressbookid integer, operation integer)');
    $pdo->exec('CREATE INDEX addressbookid_synctoken ON addressbookchanges (addressbookid, '
               . 'synctoken)');
    $pdo->exec('CREATE TABLE calendarchanges (id integer primary key asc, uri text, '
               . 'synctoken integer, calendarid integer, operation integer)');
    $pdo->exec('CREATE INDEX calendarid_synctoken ON calendarchanges (calendarid, synctoken)');
    $pdo->commit();
}
$sync = $options['sync'] ?? false;

$principalBackend = new \Sabre\DAVACL\PrincipalBackend\PDO($pdo);
$carddavBackend = ($options['etags'] ?? true) ? new ChangedCards($pdo, $sync)
                                              : new CardsWithoutEtags($pdo, $sync);
$caldavBackend = new ChangedCalendars($pdo, $sync);

$server = new \Sabre\DAV\Server([
    new \Sabre\CalDAV\Principal\Collection($principalBackend),
    new \Sabre\CalDAV\CalendarRootNode($principalBackend, $caldavBackend),
    new \Sabre\CardDAV\AddressBookRoot($principalBackend, $carddavBackend),
]);
$server->setBaseUri('/');
$server->addPlugin(new \Sabre\DAV\Auth\Plugin(
    new MorvaneAuth(trim(file_get_contents($dir . '/password'))), 'SabreDAV'));
$server->addPlugin(new \Sabre\CalDAV\Plugin());
$server->addPlugin(new \Sabre\CardDAV\Plugin());
$server->addPlugin(new \Sabre\DAVACL\Plugin());
$server->addPlugin(new ReadOnlyCollections($options['readOnly'] ?? []));
if ($sync)
    $server->addPlugin(new SyncCollections($pdo));
$server->exec();
